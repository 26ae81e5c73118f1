#!/usr/bin/env bash
# job_family_link_test.sh SERVICE_FOLDER: the compute service and each job family module beside
# it define none of the symbols of the service's base library (libtolvane-compute-service.so).
# A module that held its own copy of the service's code and data ran its initializers again on
# the service's objects when it was opened. Weak definitions (inline functions, templates) are
# allowed: the process keeps one of them.
set -euo pipefail
folder=$1
base="$folder/libtolvane-compute-service.so"
strong() { nm -D --defined-only "$1" | awk '$2 ~ /^[BDGRSTi]$/ {print $3}' | sort -u; }
[ -f "$base" ] || { echo "FAIL: $base is missing"; exit 1; }
shared=$(strong "$base")
[ -n "$shared" ] || { echo "FAIL: $base defines nothing"; exit 1; }
failures=0
for file in "$folder/TolvaneComputeService" "$folder"/libtolvane-jobs-*.so; do
  copies=$(comm -12 <(strong "$file") <(echo "$shared"))
  if [ -n "$copies" ]; then
    echo "FAIL: $(basename "$file") defines $(echo "$copies" | wc -l) symbols of the base library again, e.g.:"
    printf '%s\n' "$copies" | sed -n 1,5p | c++filt
    failures=$((failures + 1))
  fi
  readelf -d "$file" | grep 'NEEDED.*\[libtolvane-compute-service.so\]' >/dev/null ||
    { echo "FAIL: $(basename "$file") does not link the base library"; failures=$((failures + 1)); }
done
[ "$failures" -eq 0 ]
