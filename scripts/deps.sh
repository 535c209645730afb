#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing (apt-get, as root).
# Extra package names given as arguments are installed the same way.
set -euo pipefail

packages=(g++ cmake ninja-build pkg-config libssl-dev openssl libasio-dev nlohmann-json3-dev libgtest-dev
          mandoc python3 curl strace haproxy nginx libnginx-mod-stream "$@")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}" >&2
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
