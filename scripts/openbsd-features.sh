#!/usr/bin/env bash
# Builds with -Werror and runs the tests without the facilities that OpenBSD and LibreSSL lack: every
# platform check forced off but the random source, and Asio's select reactor in place of epoll, so
# that the code OpenBSD compiles instead of the Linux paths is compiled and tested here too.
# Build folder: ${OPENBSD_BUILD_DIR:-build-openbsd}.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${OPENBSD_BUILD_DIR:-build-openbsd}

# A check's result given on the command line is kept, and the check does not run. The random source
# and the peer-credential calls stay as their checks find them: nothing builds without a random source,
# no control socket is served without a peer's user id, and OpenBSD always has arc4random_buf and
# getpeereid.
kept="VQ_HAVE_ARC4RANDOM VQ_HAVE_GETPEEREID VQ_HAVE_SO_PEERCRED"
off=()
for name in $(sed -n 's/^#cmakedefine01 \(VQ_HAVE_[A-Z0-9_]*\)$/\1/p' src/platform.h.in); do
  case " $kept " in *" $name "*) ;; *) off+=("-D$name=0") ;; esac
done

# OpenBSD's reactor is kqueue, which Linux does not have; select is the one left without epoll. Nor
# has OpenBSD eventfd, so the loop is woken through a pipe there and here.
BUILD_DIR=$dir scripts/build.sh -DVQ_WERROR=ON "${off[@]}" \
  "-DCMAKE_CXX_FLAGS=-DASIO_DISABLE_EPOLL -DASIO_DISABLE_EVENTFD"

header=$dir/generated/platform.h
if grep -E '^#define VQ_HAVE_[A-Z0-9_]+ 1$' "$header" | grep -vE " (${kept// /|}) 1\$"; then
  echo "$header has facilities on that this build turns off" >&2
  exit 1
fi

# Not the load test: Asio's select reactor waits only for descriptors below FD_SETSIZE (1024) and fails
# any other wait ("The descriptor does not fit into the select call's fd_set"), and the load test holds
# thousands. kqueue has no such bound.
cd "$dir"
ctest --output-on-failure -j"${JOBS:-$(nproc)}" --timeout 300 -LE load
