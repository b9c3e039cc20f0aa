#!/usr/bin/env bash
# Fails, listing them, when tracked C++ sources differ from the repository's clang-format style,
# or when a tracked shell script does not parse (a merge left in the installer stops every set-up).
set -u
cd "$(dirname "$0")/.."
status=0
while IFS= read -r file; do
  if ! clang-format --dry-run --Werror "$file" > /dev/null 2>&1; then
    echo "not formatted: $file (run: clang-format -i $file)"
    status=1
  fi
done < <(git ls-files '*.cc' '*.h')
while IFS= read -r file; do
  if ! bash -n "$file"; then
    echo "does not parse: $file"
    status=1
  fi
done < <(git ls-files '*.sh' .ci/run)
exit $status
