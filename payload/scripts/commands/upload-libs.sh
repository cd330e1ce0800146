# The shared libraries that the staged executable lacks, one "QJ_LIB_MISS:" line each, as its loader names
# them.
o=$(LD_TRACE_LOADED_OBJECTS=1 /root/.qj-bin/3proxy 2>&1)
echo "$o" | grep -iE "not found|error" | sed 's/^/QJ_LIB_MISS:/'
echo QJ_LIB_DONE
