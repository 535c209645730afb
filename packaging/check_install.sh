#!/bin/sh
# Installs a build into a fresh prefix and checks that exactly the expected files land there, that the
# programs are executable and that the service files start the executable of the configured prefix.
# The directories are relative to the prefix; UNITDIR is empty when the build installs no systemd unit.
# Usage: check_install.sh CMAKE BUILD_DIR PREFIX FULL_BINDIR BINDIR MANDIR EXAMPLESDIR UNITDIR
set -eu
cmake=$1 build=$2 prefix=$3 fullbindir=$4 bindir=$5 mandir=$6 examples=$7 unitdir=$8
rm -rf "$prefix"
"$cmake" --install "$build" --prefix "$prefix" >/dev/null

expected=$(
  {
    echo "$bindir/velquarto"
    echo "$mandir/man8/velquarto.8"
    echo "$examples/config.json"
    echo "$examples/rc.d/velquarto"
    [ -z "$unitdir" ] || echo "$unitdir/velquarto.service"
  } | LC_ALL=C sort
)
installed=$(cd "$prefix" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
if [ "$installed" != "$expected" ]; then
  printf 'installed:\n%s\nexpected:\n%s\n' "$installed" "$expected"
  exit 1
fi

for program in "$bindir/velquarto" "$examples/rc.d/velquarto"; do
  [ -x "$prefix/$program" ] || { echo "$program is not executable"; exit 1; }
done
grep -qx "daemon=\"$fullbindir/velquarto\"" "$prefix/$examples/rc.d/velquarto" ||
  { echo "rc.d script does not run $fullbindir/velquarto"; exit 1; }
if [ -n "$unitdir" ]; then
  grep -q "^ExecStart=$fullbindir/velquarto --foreground " "$prefix/$unitdir/velquarto.service" ||
    { echo "systemd unit does not run $fullbindir/velquarto --foreground"; exit 1; }
fi
