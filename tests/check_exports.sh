#!/usr/bin/env bash
# Checks that a shared library exports exactly the names its version script lists: no internal
# helper and no C++ runtime symbol.
set -euo pipefail
lib=$1 map=$2
expected=$(sed -e 's#/\*.*\*/##g' "$map" | tr ';' '\n' | sed -n '/global:/,/local:/p' \
  | sed -e 's/global://' -e 's/local:.*//' | tr -d ' ' | grep -v '^$' | sort -u)
actual=$(nm -D --defined-only "$lib" | awk '$2 != "A" {print $3}' | sed 's/@.*//' | sort -u)
extra=$(comm -13 <(echo "$expected") <(echo "$actual"))
missing=$(comm -23 <(echo "$expected") <(echo "$actual"))
status=0
if [ -n "$extra" ]; then echo "exported but not documented:"; echo "$extra"; status=1; fi
if [ -n "$missing" ]; then echo "documented but not exported:"; echo "$missing"; status=1; fi
[ $status -eq 0 ] && echo "exports: $(echo "$actual" | wc -l) names, as documented"
exit $status
