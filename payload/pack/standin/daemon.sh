#!/bin/sh
# Stand-in for the proxy executable, packed only while a build tree has no daemon build of its own.
# It serves nothing, so an installation made with it fails visibly instead of quietly.
echo "qj: bu derlemede gerçek proxy programı yok" >&2
exit 1
