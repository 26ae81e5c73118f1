#!/usr/bin/env bash
# package_test.sh BUILD_DIR TESTING(ON|OFF): builds the Debian package of BUILD_DIR with CPack,
# unpacks it into a fresh folder and checks every file with its owner and mode, that the job
# family modules arrive byte for byte as the service pinned them, that systemd accepts the units
# as installed and rates the service's exposure at most 0.9, that every binary is hardened
# (readelf), and that lintian finds no error and no hardening tag. Exit 77 (skipped) where it cannot run.
set -euo pipefail
build=$1
testing=${2:-OFF}
[ "$(id -u)" -eq 0 ] || { echo "skipped: unpacking with owners and checking them needs root"; exit 77; }
for tool in cpack dpkg-deb systemd-analyze lintian sha256sum; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is missing (scripts/debian-packages.txt)"; exit 77; }
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-package.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log"; echo "FAIL: cpack"; exit 1; }
deb=$(ls "$scratch"/out/tolvane_*_*.deb)
case "$(basename "$deb")" in
  tolvane_[0-9]*.[0-9]*.[0-9]*_"$(dpkg --print-architecture)".deb) ;;
  *) fail "package name $(basename "$deb")" ;;
esac

root="$scratch/root"
mkdir "$root"
dpkg-deb -x "$deb" "$root"

# path, type (f file, l link), mode
expected=(
  "usr/bin/tolvane l 0777"
  "usr/libexec/tolvane/tolvane f 0755"
  "usr/libexec/tolvane/TolvaneComputeService f 0755"
  "usr/libexec/tolvane/TolvaneToolExecutorService f 0755"
  "usr/libexec/tolvane/libnerrin.so f 0644"
  "usr/libexec/tolvane/libtolvane-compute-service.so f 0644"
  "lib/systemd/system/tolvane-compute-service@.service f 0644"
  "lib/systemd/system/tolvane-compute-service@.socket f 0644"
  "usr/share/applications/tolvane.desktop f 0644"
  "usr/share/icons/hicolor/scalable/apps/tolvane.svg f 0644"
  "usr/share/doc/tolvane/copyright f 0644"
  "usr/share/doc/tolvane/changelog.gz f 0644"
)
for module in "$build"/compute-service/libtolvane-jobs-*.so; do
  expected+=("usr/libexec/tolvane/$(basename "$module") f 0644")
  installed="$root/usr/libexec/tolvane/$(basename "$module")"
  [ "$(sha256sum <"$module")" = "$(sha256sum <"$installed" 2>/dev/null)" ] ||
    fail "$(basename "$module") differs from the module the service pinned"
done
for entry in "${expected[@]}"; do
  read -r path type mode <<<"$entry"
  file="$root/$path"
  if [ "$type" = l ]; then [ -L "$file" ] || { fail "$path is not a link"; continue; }
  else [ -f "$file" ] && [ ! -L "$file" ] || { fail "$path is missing"; continue; }; fi
  actual=$(stat -c '%a %U %G' "$file")
  [ "$actual" = "${mode#0} root root" ] || fail "$path is $actual, not ${mode#0} root root"
done
[ "$(readlink "$root/usr/bin/tolvane")" = ../libexec/tolvane/tolvane ] || fail "usr/bin/tolvane points elsewhere"
# Nothing but the listed files, and nothing anyone but root may write.
listed=$(printf '%s\n' "${expected[@]}" | cut -d' ' -f1 | sort)
found=$(cd "$root" && find . \( -type f -o -type l \) ! -path './usr/share/tolvane/*' ! -path './usr/share/doc/tolvane/README.md' | sed 's|^\./||' | sort)
[ "$listed" = "$found" ] || fail "unexpected files: $(comm -13 <(echo "$listed") <(echo "$found") | tr '\n' ' ')"
writable=$(find "$root" ! -type l -perm /022 -printf '%P\n')
[ -z "$writable" ] || fail "group- or world-writable: $writable"
foreign=$(find "$root" ! -user root -printf '%P\n'; find "$root" ! -group root -printf '%P\n')
[ -z "$foreign" ] || fail "not root's: $foreign"

# The maintainer scripts reload systemd and start nothing.
mkdir "$scratch/control"
dpkg-deb -e "$deb" "$scratch/control"
for script in postinst postrm; do
  [ -x "$scratch/control/$script" ] || fail "$script is not executable"
  ! grep -Eq 'systemctl +(start|enable|restart)' "$scratch/control/$script" || fail "$script starts something"
done

# The app user's shared model store as installed: postinst makes the service's
# group (again: nothing when it exists), the socket unit's ExecStartPre= lines
# make the app user's folder, and the service holds the group. Run in a mount
# namespace of its own over a copy of /etc and an empty /var/lib and /run, so
# the machine's groups and folders stay as they were.
unit="$root/lib/systemd/system/tolvane-compute-service@.service"
grep -qx 'SupplementaryGroups=tolvane-models' "$unit" || fail "the service does not hold the store's group"
if unshare -m true 2>/dev/null; then
  cp -a /etc "$scratch/etc"
  pre=$(sed -n 's/^ExecStartPre=//p' "$root/lib/systemd/system/tolvane-compute-service@.socket" | sed 's/%i/61300/g')
  store=$(unshare -m bash -c '
    mount --bind "$1/etc" /etc && mount -t tmpfs tmpfs /var/lib && mount -t tmpfs tmpfs /run || exit 10
    "$1/control/postinst" configure && "$1/control/postinst" configure || exit 11
    while IFS= read -r line; do $line || exit 12; done <<<"$2"
    stat -c "%a %u %G" /var/lib/io.tolvane.provider.group /var/lib/io.tolvane.provider.group/61300 | tr "\n" " "
  ' _ "$scratch" "$pre") || fail "making the shared model store failed ($?)"
  [ "$store" = "711 0 root 2750 61300 tolvane-models " ] ||
    fail "shared model store: $store (711 0 root 2750 61300 tolvane-models expected)"
else
  echo "note: no mount namespace here; the shared model store's set-up was not run"
fi

# systemd reads the units against the unpacked tree (its own units copied beside them).
cp -an /lib/systemd/system/. "$root/lib/systemd/system/" 2>/dev/null || true
# So is the system tool the socket unit runs (coreutils' install), which the package does not ship.
cp -an /usr/bin/install "$root/usr/bin/install"
verify=$(systemd-analyze verify --root="$root" tolvane-compute-service@1000.socket tolvane-compute-service@1000.service 2>&1) ||
  fail "systemd-analyze verify failed"
[ -z "$verify" ] || fail "systemd-analyze verify: $verify"

# The unit's exposure as systemd rates it, with its devices kept (the GPU's render nodes).
exposure=$(systemd-analyze security --offline=true --root="$root" tolvane-compute-service@1000.service 2>/dev/null |
  sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
[ -n "$exposure" ] && awk -v e="$exposure" 'BEGIN { exit !(e <= 0.9) }' ||
  fail "systemd-analyze security rates the compute service ${exposure:-?} (at most 0.9)"

# Hardening of every shipped binary as the loader sees it: full RELRO
# (GNU_RELRO and BIND_NOW), programs position independent; a release build
# also carries the stack protector (it imports __stack_chk_fail) and glibc's
# checked calls (it imports some __*_chk).
for file in "$root"/usr/libexec/tolvane/*; do
  [ -L "$file" ] || [ "$(head -c4 "$file" | od -An -tx1 | tr -d ' ')" = 7f454c46 ] || continue
  name=${file#"$root"/}
  # Read whole, not piped into grep -q: its early exit would fail readelf under pipefail.
  headers=$(readelf -hlW "$file")
  dynamic=$(readelf -dW "$file")
  grep -q GNU_RELRO <<<"$headers" || fail "$name has no RELRO segment"
  grep -Eq 'BIND_NOW|FLAGS_1.*NOW' <<<"$dynamic" || fail "$name is not linked with BIND_NOW"
  case "$name" in *.so) ;; *) grep -q 'Type: *DYN' <<<"$headers" || fail "$name is not position independent" ;; esac
  if [ "$testing" = OFF ]; then
    symbols=$(readelf --dyn-syms -W "$file")
    grep -q __stack_chk_fail <<<"$symbols" || fail "$name has no stack protector"
    grep -Eq ' UND +__[a-z0-9_]+_chk(@|$)' <<<"$symbols" || fail "$name calls no fortified function"
  fi
done

# A test build keeps its symbols on purpose; the release build links stripped.
suppress=()
[ "$testing" = ON ] && suppress=(--suppress-tags unstripped-binary-or-object)
# -I: lintian rates a missing BIND_NOW and unfortified calls as information
# only, which it leaves out of its report by default.
report=$(lintian -I "${suppress[@]}" "$deb" 2>/dev/null || true)
errors=$(grep '^E:' <<<"$report" || true)
[ -z "$errors" ] || fail "lintian: $errors"
# The test build is compiled without _FORTIFY_SOURCE (shared compiler cache); every other hardening tag counts.
hardening=$(grep -E '^[EWI]: .* hardening-' <<<"$report" || true)
[ "$testing" = ON ] && hardening=$(grep -v hardening-no-fortify-functions <<<"$hardening" || true)
[ -z "$hardening" ] || fail "lintian: $hardening"

if [ "$failures" -ne 0 ]; then echo "$failures check(s) failed"; exit 1; fi
echo "package $(basename "$deb"): every file, owner and mode as expected; units verified and hardened ($exposure); binaries hardened; lintian: no error, no hardening tag"
