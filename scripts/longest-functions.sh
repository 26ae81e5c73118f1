#!/usr/bin/env bash
# longest-functions.sh [FOLDER] [COUNT]: the longest production functions of FOLDER (default app),
# by the line span universal-ctags records for each definition (tests, test support and benchmarks
# left out). Prints "lines file:line name", longest first; exits 1 when one is longer than
# TOLVANE_LONGEST_FUNCTION_LIMIT lines (default 120).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
folder=${1:-app}
count=${2:-5}
limit=${TOLVANE_LONGEST_FUNCTION_LIMIT:-120}
command -v ctags >/dev/null || { echo "longest-functions.sh: universal-ctags is missing" >&2; exit 2; }
cd "$root"
ctags -R --languages=C++ --kinds-C++=f --fields=+ne --output-format=json -f - "$folder" 2>/dev/null |
  python3 -c '
import json, sys
limit, count = int(sys.argv[1]), int(sys.argv[2])
rows = []
for line in sys.stdin:
    tag = json.loads(line)
    path = tag["path"]
    name = path.rsplit("/", 1)[-1]
    if "_test" in name or "test_support" in name or "benchmark" in name or "fuzzer" in name or "end" not in tag:
        continue
    rows.append((tag["end"] - tag["line"] + 1, path, tag["line"], tag["name"]))
rows.sort(key=lambda r: (-r[0], r[1], r[2]))
for lines, path, start, name in rows[:count]:
    print(f"{lines:5d} {path}:{start} {name}")
sys.exit(1 if rows and rows[0][0] > limit else 0)
' "$limit" "$count"
