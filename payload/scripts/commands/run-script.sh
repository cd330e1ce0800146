# Runs an installer or management script under bash: $1 the server's public IPv4 address (or empty), $2 the
# time limit in seconds, $3 the script as Base64 text (which no quoting can break). Standard error joins
# standard output; the last line carries the exit status.
export TERM=dumb LANG=C.UTF-8 QJ_PUBLIC_IPV4="$1"
timeout "$2" bash -c "$(printf %s "$3" | base64 -d)" 2>&1
echo "QJ_RUN_DONE_$?"
