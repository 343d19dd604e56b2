#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, and only those that are missing.
# Safe to run again: when everything is present it changes nothing and prints nothing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libglib2.0-dev libsoup2.4-dev glib-networking libgnutls28-dev rapidjson-dev
  libglib2.0-dev-bin libsystemd-dev libcrypt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-websockets python3-pytest chromium libevent-2.1-7
  openssl whois
  libmosquitto-dev mosquitto mosquitto-clients nats-server
)

# Further packages a target needs beyond these (e.g. clang for `make fuzz`), separated by blanks.
read -r -a extra <<< "${QORU_EXTRA_PACKAGES:-}"
packages+=("${extra[@]}")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "install-deps: installing ${missing[*]}"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
