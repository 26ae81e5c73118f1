#!/usr/bin/env bash
# Unpacks Debian's festlex-cmu and festlex-poslex data files (the CMU pronouncing
# dictionary and the WSJ part-of-speech lexicon) without installing them: both
# packages depend on Festival, which the build does not need. The build generates
# the G2P lexicon from these files. Idempotent; run as root (or with sudo).
set -euo pipefail
dest=${TOLVANE_FESTLEX_ROOT:-/usr/local/lib/tolvane/festlex}
dicts=usr/share/festival/dicts
if [ -f "/$dicts/cmu/cmudict-0.4.out" ] && [ -f "/$dicts/wsj.wp39.poslexR" ]; then
  exit 0  # installed as packages
fi
if [ -f "$dest/$dicts/cmu/cmudict-0.4.out" ] && [ -f "$dest/$dicts/wsj.wp39.poslexR" ]; then
  exit 0
fi
sudo_cmd=""
if [ "$(id -u)" -ne 0 ]; then sudo_cmd="sudo"; fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# apt-get download writes into the current folder; _apt must be able to write it.
chmod 0755 "$work"
if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then chown _apt "$work"; fi
(cd "$work" && apt-get download festlex-cmu festlex-poslex)
$sudo_cmd mkdir -p "$dest"
for deb in "$work"/festlex-cmu_*.deb "$work"/festlex-poslex_*.deb; do
  $sudo_cmd dpkg-deb -x "$deb" "$dest"
done
echo "festlex data unpacked under $dest/$dicts"
