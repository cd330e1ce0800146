# Before the executable upload ($1: the set's folder): the machine name, whether the set already has its
# executable, and the digest of the copy staged for both sets.
echo "QJ_ARCH:$(uname -m)"
[ -x "$1/bin/3proxy" ] && echo QJ_HAVE_BIN
[ -f /root/.qj-bin/3proxy ] && echo "QJ_STAGE_SHA:$(sha256sum /root/.qj-bin/3proxy 2>/dev/null | cut -d' ' -f1)"
echo QJ_BIN_DONE
