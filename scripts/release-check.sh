#!/usr/bin/env bash
# release-check.sh: the checks only a release build can pass. Builds (or
# brings up to date) the release build in build/release, then packages it and
# checks the package as PackageTest checks the test build's, with the release
# build's own rules on top: every shipped binary carries the stack protector,
# and lintian reports no hardening tag at all (the fortified calls included).
# Needs root, as PackageTest does. TOLVANE_BUILD_JOBS sets the build's job count.
# Not part of CI: it is a second full build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh" release
bash "$root/cmake/package_test.sh" "$root/build/release" OFF
