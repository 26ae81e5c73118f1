#!/usr/bin/env bash
# Checks the lines changed since BASE (default: main) against .clang-format and
# prints what clang-format would change in them. The rest of each file is left
# as it is: the tree is never reformatted wholesale.
set -euo pipefail
base="${1:-main}"
cd "$(git rev-parse --show-toplevel)"
changes="$(git clang-format --diff "$base" -- '*.cpp' '*.h' '*.c' || true)"
case "$changes" in
  "" | "no modified files to format" | "clang-format did not modify any files")
    echo "check-format: the changed lines follow .clang-format"
    ;;
  *)
    printf '%s\n' "$changes"
    echo "check-format: the lines above differ from .clang-format (fix them with: git clang-format $base)" >&2
    exit 1
    ;;
esac
