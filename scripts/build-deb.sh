#!/usr/bin/env bash
# Builds the Debian packages (libqoru0, libqoru-dev, qorud, qoru-tools) from the files of this
# checkout into OUT (default build-deb), and checks them with lintian. With QORU_UPDATE_SYMBOLS=1
# it first writes what the libraries export into debian/libqoru0.symbols (`make deb-symbols`).
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-build-deb}")
version=$(dpkg-parsechangelog -S Version)
rm -rf "$out"
mkdir -p "$out/qoru-$version"
# The tracked files and new ones not ignored: what a commit of this tree would hold.
git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$out/qoru-$version"
(cd "$out/qoru-$version" && DEB_BUILD_OPTIONS="parallel=$(nproc)" dpkg-buildpackage -us -uc -b)
if [ -n "${QORU_UPDATE_SYMBOLS:-}" ]; then
  (cd "$out/qoru-$version" && dpkg-gensymbols -plibqoru0 -Pdebian/libqoru0 -v"$version" -Odebian/libqoru0.symbols.new -q)
  cp "$out/qoru-$version/debian/libqoru0.symbols.new" debian/libqoru0.symbols
  echo "debian/libqoru0.symbols written"
fi
changes=$(ls "$out"/qoru_*.changes)
lintian --fail-on error --suppress-tags-from-file debian/lintian-suppressed "$changes"
ls "$out"/*.deb
