#!/usr/bin/env bash
# Runs one test program as an ordinary user: the tests of what the program does with its
# own files and with other users' must hold there too, not only under root, which may
# change any file. Where the tests run as root (as in CI), the program runs as the user
# nobody (group nogroup, no other groups, no capabilities), from links to it and to the
# build's libraries in a fresh folder under /tmp that user can reach, with a temporary
# folder of its own. Run by anyone else, the ordinary test run is such a run already, and
# this one is reported as skipped (exit status 77).
#
#   tests/support/run_as_user.sh PROGRAM [ARGUMENTS...]
set -euo pipefail
program="$1"
shift
if [ "$(id -u)" -ne 0 ]; then
  echo "run_as_user: not root: the ordinary test run already ran $(basename "$program") as user $(id -un)"
  exit 77
fi
uid="$(id -u nobody 2>/dev/null || echo 65534)"
gid="$(getent group nogroup | cut -d: -f3)"
gid="${gid:-65534}"

stage="$(mktemp -d /tmp/corvanel-as-user-XXXXXX)"
trap 'rm -rf "$stage"' EXIT
chmod 0755 "$stage"
mkdir -m 0755 "$stage/lib"
mkdir -m 0700 "$stage/tmp" "$stage/work"
chown "$uid:$gid" "$stage/tmp" "$stage/work"
# A hard link where the build lies on the same file system, else a copy.
place() { ln -f "$1" "$2" 2>/dev/null || cp -f "$1" "$2"; }
place "$program" "$stage/$(basename "$program")"
# The libraries the build made (those the system installed are readable by anyone already).
ldd "$program" | awk '$2 == "=>" && $3 ~ /^\// { print $3 }' | while read -r library; do
  case "$library" in /lib/* | /usr/*) ;; *) place "$library" "$stage/lib/" ;; esac
done

cd "$stage/work"
set +e
setpriv --reuid="$uid" --regid="$gid" --clear-groups -- \
  env TMPDIR="$stage/tmp" LD_LIBRARY_PATH="$stage/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
  "$stage/$(basename "$program")" "$@"
status=$?
set -e
# The status 77 of the program itself is its own failure, not a skip.
[ "$status" -eq 77 ] && status=1
exit "$status"
