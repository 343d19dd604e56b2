#!/usr/bin/env bash
# Makes a sysroot for cross building qoru for ARCH (a Debian architecture: arm64, armhf) in DIR,
# from Debian's packages of that architecture, without touching the host's packages: apt resolves
# and downloads them with a state of its own (an empty dpkg status, the host's sources), and each
# package is unpacked into DIR with dpkg-deb. Nothing is installed or configured. Safe to run
# again: packages already downloaded are kept.
set -euo pipefail
arch=${1:?usage: make-sysroot.sh ARCH DIR}
dir=$(realpath -m "${2:?usage: make-sysroot.sh ARCH DIR}")
state="$dir.apt"

# What the libraries, the tools and the unit tests build against, and what the tests load at
# run time (glib-networking's TLS module for the client's wss:// tests).
packages=(
  libc6-dev libstdc++-12-dev
  libglib2.0-dev libsoup2.4-dev libgnutls28-dev libsystemd-dev rapidjson-dev libmosquitto-dev
  libgtest-dev libgmock-dev libbenchmark-dev glib-networking
)

mkdir -p "$state/etc/apt/sources.list.d" "$state/etc/apt/preferences.d" "$state/etc/apt/apt.conf.d" \
  "$state/var/lib/apt/lists/partial" "$state/var/cache/apt/archives/partial" "$state/var/lib/dpkg"
cp /etc/apt/sources.list.d/*.sources "$state/etc/apt/sources.list.d/" 2>/dev/null || true
[ -f /etc/apt/sources.list ] && cp /etc/apt/sources.list "$state/etc/apt/"
: > "$state/var/lib/dpkg/status"
apt_options=(
  -o "Dir=$state" -o "Dir::State::status=$state/var/lib/dpkg/status"
  -o "Dir::Etc::trusted=/etc/apt/trusted.gpg" -o "Dir::Etc::trustedparts=/etc/apt/trusted.gpg.d"
  -o "APT::Architecture=$arch" -o "APT::Architectures::=$arch"
  -o "Debug::NoLocking=1" -o "APT::Install-Recommends=0" -o "APT::Sandbox::User=root"
)
apt-get "${apt_options[@]}" -qq update
apt-get "${apt_options[@]}" -qq -y --download-only install "${packages[@]}"

mkdir -p "$dir"
for deb in "$state"/var/cache/apt/archives/*.deb; do
  dpkg-deb -x "$deb" "$dir"
done
# Absolute symbolic links inside the sysroot (libc's .so links among them) point at the host's
# files: made relative to the sysroot so that the linker finds the target's.
find "$dir" -type l -lname '/*' | while read -r link; do
  target=$(readlink "$link")
  ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$dir$target")" "$link"
done
echo "sysroot for $arch in $dir ($(ls "$state"/var/cache/apt/archives/*.deb | wc -l) packages)"
