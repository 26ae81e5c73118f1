#!/usr/bin/env bash
# Builds the Debian package from this checkout: installs the build's Debian
# packages (unless TOLVANE_PACKAGE_SKIP_INSTALL=1), builds the release build in
# build/release and writes tolvane_<version>_<arch>.deb to build/package,
# then runs lintian on it. TOLVANE_BUILD_JOBS sets the build's job count.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/phase.sh"
[ "${TOLVANE_PACKAGE_SKIP_INSTALL:-0}" = 1 ] || phase install "$root/scripts/install-deps.sh"
"$root/scripts/build.sh" release
rm -rf "$root/build/package"
phase package cpack -G DEB --config "$root/build/release/CPackConfig.cmake" -B "$root/build/package"
deb=$(ls "$root"/build/package/tolvane_*.deb)
lintian "$deb" || true
if lintian "$deb" 2>/dev/null | grep -q '^E:'; then
  echo "package.sh: lintian reports errors" >&2
  exit 1
fi
echo "package.sh: $deb"
