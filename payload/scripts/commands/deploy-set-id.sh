# Which set the folder $1 holds (parts/set-id.sh).
# @include parts/set-id.sh
qj_set_id "$1"
