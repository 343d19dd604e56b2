#!/usr/bin/env bash
# Writes the manual pages of qorud and qoru from their --help (help2man), with the sections of
# man/*.h2m around it. Run it after changing an option (`make man`); a test checks that every
# option of --help is in its page.
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
export LC_ALL=C.UTF-8
help2man --no-info --section 8 --include man/qorud.h2m --output man/qorud.8 "$build/qorud"
help2man --no-info --section 1 --include man/qoru.h2m --output man/qoru.1 "$build/qoru"
# GOption writes an ellipsis that help2man cannot carry through its locale.
sed -i "s/OPTION?/OPTION.../" man/qorud.8 man/qoru.1
