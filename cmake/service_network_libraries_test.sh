#!/usr/bin/env bash
# service_network_libraries_test.sh SERVICE_FOLDER: the compute service runs without network, and
# neither it, its base library nor a job family module records a need for a network library
# (libcurl, OpenSSL's TLS library). Two Debian libraries the modules use need libcurl themselves:
# Tesseract (for input images given by URL, which the recogniser never passes: the test of
# platform/text_recognition), and LibTorch, through OpenCV's image codecs and GDAL (for remote
# rasters; our code links neither). Each module that loads libcurl must do so only through the
# library this table names for it; the service, its base library and every other module not at all.
set -euo pipefail
folder=$1
declare -A through=(
  [libtolvane-jobs-documents.so]="libtesseract.so.5"
  [libtolvane-jobs-array.so]="libtorch_cpu.so.1.13"
  [libtolvane-jobs-media.so]="libtorch_cpu.so.1.13")
failures=0
for file in "$folder/TolvaneComputeService" "$folder/libtolvane-compute-service.so" "$folder"/libtolvane-jobs-*.so; do
  name=$(basename "$file")
  needed=$(readelf -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  if grep -E '^lib(curl|ssl)[.-]' <<<"$needed" >/dev/null; then
    echo "FAIL: $name itself needs $(grep -E '^lib(curl|ssl)[.-]' <<<"$needed" | tr '\n' ' ')"
    failures=$((failures + 1))
  fi
  ldd "$file" | grep -q 'libcurl' || continue
  # The libraries it needs directly that bring libcurl along.
  bringers=""
  while read -r library path; do
    ldd "$path" 2>/dev/null | grep -q 'libcurl' && bringers="$bringers $library"
  done < <(ldd "$file" | awk 'NF >= 3 && $3 ~ /^\// {print $1, $3}' | grep -F -f <(printf '%s\n' $needed) || true)
  for library in $bringers; do
    if [ "${through[$name]:-}" = "$library" ]; then
      echo "$name loads libcurl through $library, as expected"
    else
      echo "FAIL: $name loads libcurl through $library"
      failures=$((failures + 1))
    fi
  done
done
[ "$failures" -eq 0 ]
