#!/usr/bin/env bash
# Cross-builds the daemon and the unit tests for 32-bit ARM (armhf) and runs the unit tests under
# qemu-arm-static through CTest. Build folder: ${ARM_BUILD_DIR:-build-arm}.
#
# The ARM libraries are unpacked into a private sysroot inside the build folder instead of being
# installed with dpkg: an armhf library package must have exactly the version of the same package
# for the host, so installing libssl-dev:armhf makes apt upgrade the host's libssl3, libssl-dev,
# openssl and, through libc6:armhf, the host's C library whenever the archive has moved on. Unpacked
# files change nothing on the host, and any version can be used.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
dir=${ARM_BUILD_DIR:-build-arm}
triplet=arm-linux-gnueabihf
started=$SECONDS
step() { echo "== $* ($((SECONDS - started)) s)" >&2; }

step "host tools"
# apt needs the armhf package lists to download armhf packages (nothing armhf gets installed); added
# first, so that an apt-get update for missing host tools fetches them too.
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  dpkg --add-architecture armhf
fi
scripts/deps.sh g++-$triplet qemu-user-static

# The installed version of a host (or architecture-independent) package; empty when not installed.
host_version() {
  dpkg-query -W -f='${Architecture} ${db:Status-Abbrev} ${Version}\n' "$1" 2>/dev/null |
    awk -v arch="$(dpkg --print-architecture)" '($1 == arch || $1 == "all") && $2 == "ii" {print $3}'
}

step "ARM sysroot"
sysroot=$root/$dir/sysroot
debs=$root/$dir/debs
# Each package in the version the host has installed when the archive still serves it, so that the
# ARM build sees the same library as the host build; else the newest one served. The header-only
# libraries are architecture-independent: the host's own versions.
packages=(libssl3:armhf libssl-dev:armhf libgtest-dev:armhf libasio-dev nlohmann-json3-dev)
served=$(apt-cache madison "${packages[@]}" 2>/dev/null)
if ! grep -q '^ *libssl-dev:armhf ' <<<"$served"; then
  apt-get update -qq
  served=$(apt-cache madison "${packages[@]}")
fi
wanted=()
for p in "${packages[@]}"; do
  versions=$(awk -F' *[|] *' -v p="$p" '{sub(/^ +/, "", $1)} $1 == p {print $2}' <<<"$served")
  host=$(host_version "${p%:armhf}")
  if [ -n "$host" ] && grep -qxF "$host" <<<"$versions"; then
    wanted+=("$p=$host")
  else
    wanted+=("$p=$(head -n1 <<<"$versions")")
  fi
done
stamp=$(printf '%s\n' "${wanted[@]}")
if [ "$(cat "$sysroot/.packages" 2>/dev/null)" != "$stamp" ]; then
  rm -rf "$sysroot" "$debs"
  mkdir -p "$sysroot" "$debs"
  (cd "$debs" && apt-get download -qq -o APT::Sandbox::User=root "${wanted[@]}")
  for deb in "$debs"/*.deb; do dpkg-deb -x "$deb" "$sysroot"; done
  echo "$stamp" >"$sysroot/.packages"
fi
echo "ARM packages: ${wanted[*]} (host libssl-dev: $(host_version libssl-dev))" >&2

step "cross build"
# The host build's optimisation, without debug information: nothing debugs the ARM build here, and
# leaving it out saves a tenth of the compile time.
BUILD_DIR=$dir scripts/build.sh -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$triplet.cmake" -DVQ_ARM_SYSROOT="$sysroot" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG"

step "ARM executable under qemu"
qemu-arm-static -L /usr/$triplet "$dir/velquarto" --version --mono

step "ARM unit tests under qemu-arm-static"
cd "$dir"
ctest -L unit --output-on-failure -j"${JOBS:-$(nproc)}" --timeout 300
step "done"
