#!/usr/bin/env bash
# Checks that a library calls only the platform operations it may rely on: of the names that the
# library leaves undefined, those that the platform library defines must all be in the list.
set -euo pipefail
lib=$1 platform=$2 list=$3
allowed=$(grep -v -e '^#' -e '^[[:space:]]*$' "$list" | tr -d ' ' | sort -u)
provided=$(nm -D --defined-only "$platform" | awk '$2 != "A" {print $3}' | sed 's/@.*//' | sort -u)
imported=$(nm -D -u "$lib" | awk '{print $2}' | sed 's/@.*//' | sort -u)
from_platform=$(comm -12 <(echo "$imported") <(echo "$provided"))
extra=$(comm -23 <(echo "$from_platform") <(echo "$allowed"))
if [ -z "$from_platform" ]; then echo "no import from the platform library found: wrong library?"; exit 1; fi
if [ -n "$extra" ]; then echo "platform operations called but not among those allowed:"; echo "$extra"; exit 1; fi
echo "imports: $(echo "$from_platform" | wc -l) platform operations, all allowed"
