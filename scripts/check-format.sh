#!/usr/bin/env bash
# Fails, listing them, when tracked C++ sources differ from the repository's clang-format style.
set -u
cd "$(dirname "$0")/.."
status=0
while IFS= read -r file; do
  if ! clang-format --dry-run --Werror "$file" > /dev/null 2>&1; then
    echo "not formatted: $file (run: clang-format -i $file)"
    status=1
  fi
done < <(git ls-files '*.cc' '*.h')
exit $status
