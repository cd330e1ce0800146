# Takes the addresses of a removed IPv6 set off the interfaces. Only addresses that no installation owns
# any more: while the IPv6 set's settings are there, its addresses belong to the running set, and the
# installer replaces them itself once the new set is ready (a refused or cut-off deployment must leave the
# running set as it was).
# @include parts/v6-cleanup.sh
[ -f /root/3proxy/.meta ] || qj_v6_cleanup
