#!/usr/bin/env bash
# Holds the tracked C and C++ sources to .clang-format.
#   scripts/format.sh --check [FILE...]   lists the files clang-format would change; exit 1 if any
#   scripts/format.sh --apply [FILE...]   rewrites those files in place and lists them
# Without FILEs: every tracked *.cpp, *.h and *.c under src/, include/, tools/, tests/ and bench/.
# CLANG_FORMAT names the binary (default clang-format); the layout is pinned to clang-format 14,
# as other versions break some lines differently. JOBS clang-formats run at once (default: nproc).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}

usage() {
  echo "usage: $0 --check|--apply [FILE...]" >&2
  exit 2
}
[ $# -ge 1 ] || usage
mode=$1
shift
case "$mode" in
  --check | --apply) ;;
  *) usage ;;
esac

clang_format=${CLANG_FORMAT:-clang-format}
if ! command -v "$clang_format" > /dev/null; then
  echo "format: $clang_format not found (apt-get install clang-format)" >&2
  exit 2
fi
version=$("$clang_format" --version)
if [[ ! $version =~ version\ 14\. ]]; then
  echo "format: warning: .clang-format is written for clang-format 14, this is: $version" >&2
fi
# A broken .clang-format would make every file "differ"; say so once instead.
if ! "$clang_format" --style=file --dump-config src/common/glib_ptr.h > /dev/null; then
  echo "format: .clang-format cannot be read" >&2
  exit 2
fi

if [ $# -gt 0 ]; then
  files=("$@")
  for f in "${files[@]}"; do
    [ -f "$f" ] || { echo "format: $f: no such file" >&2; exit 2; }
  done
else
  mapfile -t files < <(git ls-files -- {src,include,tools,tests,bench}/'*'.{cpp,h,c})
fi
[ ${#files[@]} -gt 0 ] || exit 0

# One clang-format per file, run in parallel, prints the name of each file that differs.
mapfile -t differ < <(printf '%s\0' "${files[@]}" \
  | xargs -0 -n 1 -P "$jobs" sh -c \
    '"$0" --style=file --dry-run -Werror "$1" > /dev/null 2>&1 || printf "%s\n" "$1"' "$clang_format" \
  | sort)

if [ ${#differ[@]} -eq 0 ]; then
  echo "format: ${#files[@]} files follow .clang-format" >&2
  exit 0
fi
if [ "$mode" = --check ]; then
  printf '%s\n' "${differ[@]}"
  echo "format: ${#differ[@]} of ${#files[@]} files differ from .clang-format (scripts/format.sh --apply rewrites them)" >&2
  exit 1
fi
printf '%s\0' "${differ[@]}" | xargs -0 -n 8 -P "$jobs" "$clang_format" --style=file -i
printf '%s\n' "${differ[@]}"
echo "format: rewrote ${#differ[@]} of ${#files[@]} files" >&2
