#!/usr/bin/env bash
# Checks that C++ sources match .clang-format. With file arguments it checks those files;
# without, every tracked C/C++ source and header under src/, tests/, bench/, fuzz/ and tools/,
# and that the public fields of records in src/'s headers are PascalCase.
# Exits 1 and lists the files (or fields) that differ.
set -euo pipefail
cd "$(dirname "$0")/.."
formatter=${CLANG_FORMAT:-clang-format}
command -v "$formatter" >/dev/null || { echo "check-format: $formatter not found" >&2; exit 2; }

files=()
if [ $# -gt 0 ]; then
  files=("$@")
else
  while IFS= read -r -d '' f; do files+=("$f"); done < <(
    git ls-files -z -- src tests bench fuzz tools | grep -zE '\.(c|cc|cpp|cxx|h|hh|hpp|hxx|inc)$' || true)
fi

differ=()
for f in "${files[@]}"; do
  if ! "$formatter" --style=file --dry-run --Werror "$f" >/dev/null 2>&1; then differ+=("$f"); fi
done

if [ ${#differ[@]} -gt 0 ]; then
  printf '%s\n' "${differ[@]}"
  echo "fix with: $formatter -i ${differ[*]}" >&2
  exit 1
fi

if [ $# -eq 0 ]; then python3 scripts/check-record-fields.py; fi
