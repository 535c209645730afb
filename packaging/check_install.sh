#!/bin/sh
# Installs a build into a fresh prefix and checks that exactly the expected files land there, that the
# programs are executable and that both service files start the executable of the configured prefix.
# Usage: check_install.sh CMAKE BUILD_DIR PREFIX BINDIR
set -eu
cmake=$1 build=$2 prefix=$3 bindir=$4
rm -rf "$prefix"
"$cmake" --install "$build" --prefix "$prefix" >/dev/null

expected='bin/velquarto
lib/systemd/system/velquarto.service
man/man8/velquarto.8
share/examples/velquarto/config.json
share/examples/velquarto/rc.d/velquarto'
installed=$(cd "$prefix" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
if [ "$installed" != "$expected" ]; then
  printf 'installed:\n%s\nexpected:\n%s\n' "$installed" "$expected"
  exit 1
fi

for program in bin/velquarto share/examples/velquarto/rc.d/velquarto; do
  [ -x "$prefix/$program" ] || { echo "$program is not executable"; exit 1; }
done
grep -qx "daemon=\"$bindir/velquarto\"" "$prefix/share/examples/velquarto/rc.d/velquarto" ||
  { echo "rc.d script does not run $bindir/velquarto"; exit 1; }
grep -q "^ExecStart=$bindir/velquarto --mono " "$prefix/lib/systemd/system/velquarto.service" ||
  { echo "systemd unit does not run $bindir/velquarto"; exit 1; }
grep -q "^ExecReload=$bindir/velquarto --mono " "$prefix/lib/systemd/system/velquarto.service" ||
  { echo "systemd unit does not reload by running $bindir/velquarto again"; exit 1; }
