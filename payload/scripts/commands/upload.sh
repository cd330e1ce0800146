# The executable upload: decodes the Base64 text of standard input into the staging folder (readable by
# root only) and keeps it only when its SHA-256 digest is $1; "QJ_UP_OK", else "QJ_UP_BAD:" with the digest
# seen.
umask 077
mkdir -p /root/.qj-bin && base64 -d >/root/.qj-bin/3proxy.tmp && s=$(sha256sum /root/.qj-bin/3proxy.tmp | cut -d' ' -f1)
if [ "$s" = "$1" ]; then
  chmod 755 /root/.qj-bin/3proxy.tmp && mv -f /root/.qj-bin/3proxy.tmp /root/.qj-bin/3proxy && echo QJ_UP_OK
else
  rm -f /root/.qj-bin/3proxy.tmp
  echo "QJ_UP_BAD:$s"
fi
