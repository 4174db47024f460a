#!/usr/bin/env bash
# qvavahi_namespace.sh makes nothing in the machine's /run: its daemons' run
# folders exist only in its own mount namespace. This runs it (with a command
# that does nothing) in a mount namespace whose /run is an empty tmpfs standing
# for the machine's, and fails when that /run holds anything afterwards; the
# machine's own /run is never touched, and parallel runs cannot mix in.
# Exit status 77 (skip) where the namespaces are refused, saying why.
set -euo pipefail
readonly skip_status=77
here=$(cd "$(dirname "$0")" && pwd)

if [ "${1:-}" != "--inside" ]; then
  if ! why=$(unshare --mount --propagation private true 2>&1); then
    echo "SKIP: no private mount namespace: ${why:-unshare failed}" >&2
    exit "$skip_status"
  fi
  exec unshare --mount --propagation private -- bash "$0" --inside
fi

# -n: the mount program's own table folder would otherwise go into the
# machine's /run before the tmpfs covers it.
mount -n -t tmpfs -o mode=0755 tmpfs /run
status=0
bash "$here/qvavahi_namespace.sh" true || status=$?
if [ "$status" != 0 ]; then exit "$status"; fi
left=$(find /run -mindepth 1 -maxdepth 1 -printf '%f\n' | sort)
if [ -n "$left" ]; then
  echo "error: a private daemon run left in /run, outside its own namespace: $left" >&2
  exit 1
fi
