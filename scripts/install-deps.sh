#!/usr/bin/env bash
# Installs every Debian package the build needs. Idempotent; run as root.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
packages=$(grep -v '^\s*#' "$here/debian-packages.txt" | grep -v '^\s*$' | tr '\n' ' ')
sudo_cmd=""
if [ "$(id -u)" -ne 0 ]; then sudo_cmd="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
# Another apt run (an unattended upgrade) may hold the package lock for a while.
lock_wait=(-o DPkg::Lock::Timeout=300)
$sudo_cmd apt-get "${lock_wait[@]}" update
# shellcheck disable=SC2086
$sudo_cmd apt-get "${lock_wait[@]}" install -y --no-install-recommends $packages
# Lexicon sources for the G2P lexicon generated during the build.
"$here/fetch-festlex.sh"
