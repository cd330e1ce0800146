# What a set holds before a management change ($1: its folder, $2: its file outside the folder, or empty):
# the fingerprint of parts/fingerprint.sh, then QJ_MG_DONE.
# @include parts/fingerprint.sh
qj_fingerprint "$1" "$2"
echo QJ_MG_DONE
