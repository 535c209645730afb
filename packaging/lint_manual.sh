#!/bin/sh
# Runs mandoc -Tlint on a manual page. Every message fails, except cross references to manuals this host
# lacks (rc.d(8), rcctl(8) and pf.conf(5) exist on OpenBSD only) and notes about its manual database.
# Without mandoc (MANDOC not an executable) the check is skipped: status 77.
# Usage: lint_manual.sh MANDOC PAGE
if [ ! -x "$1" ]; then
  echo "mandoc not found: manual page not checked"
  exit 77
fi
problems=$("$1" -Tlint "$2" 2>&1 | grep -v -e 'referenced manual not found' -e 'mandoc\.db')
if [ -n "$problems" ]; then
  printf '%s\n' "$problems"
  exit 1
fi
