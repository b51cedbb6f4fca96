#!/usr/bin/env bash
# What one editor frame far longer than any call costs the release program: a stand-in editor
# (corvanel_bench_editor_flood, put beside a copy of the program as its corvanel-editor) sends
# `editor_place` with a place of 250 MiB once the window is shown, as a hostile editor process
# could. Reported: the program's resident memory just before, its peak while the frame comes
# (VmHWM, reset first through /proc/<pid>/clear_refs where that is allowed, else the largest
# VmRSS sampled every 10 ms) and a few seconds after, and what became of the frame (read and
# answered, or the editor ended).
# Target: the frame costs the program under 32 MiB.
#
# Without $DISPLAY the script starts a headless X server (Xvfb) with a window manager
# (openbox) for the run; the program always gets a session bus of its own (dbus-daemon).
#
#   bench/editor_frame.sh
#   EDITOR_FRAME_PROGRAM=path bench/editor_frame.sh   measures that build (say, an earlier one)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=bench/headless_session.sh
source "$root/bench/headless_session.sh"

program="${EDITOR_FRAME_PROGRAM:-}"
targets=(corvanel_bench_editor_flood)
[ -z "$program" ] && targets+=(corvanel)
cmake --preset release >/dev/null
nice -n 10 cmake --build --preset release -j3 --target "${targets[@]}" >/dev/null
[ -z "$program" ] && program="$root/build/release/src/corvanel"

home="$(mktemp -d /tmp/corvanel-editor-frame-XXXXXX)"
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid"; fi
  if [ -n "$pid" ]; then wait "$pid" 2>/dev/null || true; fi
  headless_session_stop
  rm -rf "$home"
}
trap cleanup EXIT

headless_session_start "$home" editor_frame
export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_STATE_HOME="$home/.local/state" \
  XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache"
export CORVANEL_FLOOD_READY="$home/ready" CORVANEL_FLOOD_GO="$home/go" CORVANEL_FLOOD_DONE="$home/done"
mkdir -p "$home/bin"
cp "$program" "$home/bin/corvanel"
cp "$root/build/release/bench/corvanel_bench_editor_flood" "$home/bin/corvanel-editor"

# Shown at start (no "--tray"), so the stand-in editor starts at once.
"$home/bin/corvanel" >"$home/output.txt" 2>&1 &
pid=$!
for _ in $(seq 300); do [ -f "$home/ready" ] && break; sleep 0.1; done
[ -f "$home/ready" ] || { echo "editor_frame: the editor was never shown" >&2; cat "$home/output.txt" >&2; exit 1; }
sleep 3  # start-up settles

kib() { awk -v f="$1:" '$1 == f { print $2 }' "/proc/$pid/status"; }
editor_running() { pgrep -P "$pid" -x corvanel-editor >/dev/null; }
before="$(kib VmRSS)"
reset="no"
if echo 5 >"/proc/$pid/clear_refs" 2>/dev/null; then reset="yes"; fi
sampled="$before"
touch "$home/go"
for _ in $(seq 12000); do
  now="$(kib VmRSS)"
  [ "$now" -gt "$sampled" ] && sampled="$now"
  if [ -f "$home/done" ] || ! editor_running; then break; fi
  sleep 0.01
done
peak="$(kib VmHWM)"
[ "$reset" = "yes" ] || peak="$sampled"
[ "$sampled" -gt "$peak" ] && peak="$sampled"
sleep 5
after="$(kib VmRSS)"
if [ -f "$home/done" ]; then
  outcome="$(cat "$home/done")"
elif editor_running; then
  outcome="no outcome in 120 s"
else
  outcome="the program ended the editor before it had written the frame"
fi
awk -v b="$before" -v p="$peak" -v a="$after" -v r="$reset" 'BEGIN {
  printf "resident before the frame: %.1f MiB; peak while it came: %.1f MiB (%s); 5 s later: %.1f MiB\n",
    b / 1024, p / 1024, r == "yes" ? "VmHWM after a reset" : "largest VmRSS sampled", a / 1024
  printf "the frame cost the program %.1f MiB at its peak (target < 32 MiB)\n", (p - b) / 1024
}'
echo "editor: $outcome"
grep -h "editor window" "$XDG_STATE_HOME/Corvanel/logs/corvanel.log" 2>/dev/null | sed 's/^/log: /' || true
