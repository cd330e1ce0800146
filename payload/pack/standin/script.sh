#!/usr/bin/env bash
# Stand-in for the installer and management script, packed only while a build tree has no real script.
# It reads every answer (so its menu ends with the input) and reports an error the program recognises.
while IFS= read -r _; do :; done
echo "✗ HATA: Bu derlemede gerçek kurulum betiği yok."
