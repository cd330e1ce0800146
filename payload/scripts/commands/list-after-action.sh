# The proxy list of a set ($1: its folder) after a status read or a management change.
# @include parts/list.sh
qj_list "$1"
echo QJ_ACT_OK
