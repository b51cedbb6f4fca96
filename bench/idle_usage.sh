#!/usr/bin/env bash
# Idle cost of the release program started with "--tray" and two simulated decks: the share
# of one core it uses over a quiet minute, how often its threads wake up, and its resident
# memory, read from /proc/<pid>/stat, /proc/<pid>/task/*/status and /proc/<pid>/status.
# Targets: at most 0.3 % of one core, 5 wake-ups a second and 30 MB.
#
# A wake-up is a thread going to sleep and being woken again: the sum over all threads of
# their voluntary context switches. Threads that start or end inside the window count only
# for the part of it they lived.
#
# Without $DISPLAY the script starts a headless X server (Xvfb) with a window manager
# (openbox) for the run, and the program gets a session bus of its own (dbus-run-session).
#
#   bench/idle_usage.sh [SECONDS]     (default 60)
#   IDLE_USAGE_THREADS=1 bench/idle_usage.sh   also lists the threads that woke, busiest first
#   IDLE_USAGE_PROGRAM=path bench/idle_usage.sh  measures that build (say, an earlier one) as it is
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-60}"

program="${IDLE_USAGE_PROGRAM:-}"
if [ -z "$program" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release -j4 --target corvanel >/dev/null
  program="$root/build/release/src/corvanel"
fi

home="$(mktemp -d /tmp/corvanel-idle-XXXXXX)"
pid=""
xvfb=""
manager=""
runner=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid"; fi
  if [ -n "$runner" ]; then wait "$runner" 2>/dev/null || true; fi
  if [ -n "$manager" ]; then kill "$manager" 2>/dev/null || true; fi
  if [ -n "$xvfb" ]; then kill "$xvfb" 2>/dev/null || true; fi
  rm -rf "$home"
}
trap cleanup EXIT

if [ -z "${DISPLAY:-}" ]; then
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$home/display" 2>/dev/null &
  xvfb=$!
  for _ in $(seq 100); do [ -s "$home/display" ] && break; sleep 0.05; done
  [ -s "$home/display" ] || { echo "idle_usage: Xvfb didn't start" >&2; exit 1; }
  export DISPLAY=":$(cat "$home/display")"
  if command -v openbox >/dev/null; then
    openbox >/dev/null 2>&1 &
    manager=$!
  fi
fi
bus=()
command -v dbus-run-session >/dev/null && bus=(dbus-run-session --)

env HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_STATE_HOME="$home/.local/state" \
  XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" \
  CORVANEL_SIMULATED_DECKS=ajazz-akp153e-rev2,mirabox-n3-v3 "${bus[@]}" "$program" --tray \
  >"$home/output.txt" 2>&1 &
runner=$!

# The program itself (a child of dbus-run-session, when that runs it).
for _ in $(seq 100); do
  if [ ${#bus[@]} -eq 0 ]; then
    pid=$runner
  else
    for child in $(pgrep -P "$runner" || true); do
      [ "$(readlink -f "/proc/$child/exe" 2>/dev/null)" = "$(readlink -f "$program")" ] && pid=$child
    done
  fi
  [ -n "$pid" ] && break
  sleep 0.05
done
[ -n "$pid" ] || { echo "idle_usage: the program didn't start" >&2; cat "$home/output.txt" >&2; exit 1; }

# Wait (at most 30 s) until both decks have drawn, then give start-up a few seconds to settle.
pictures="$home/.local/state/Corvanel/simulated"
for _ in $(seq 300); do
  [ -f "$pictures/ajazz-akp153e-rev2-1.png" ] && [ -f "$pictures/mirabox-n3-v3-1.png" ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
[ -f "$pictures/ajazz-akp153e-rev2-1.png" ] || {
  echo "idle_usage: the decks never drew" >&2
  cat "$home/output.txt" >&2
  exit 1
}
sleep 5

# Fields 14 and 15 of /proc/<pid>/stat: user and system time in clock ticks. The command
# name in field 2 has no spaces here, so plain splitting serves.
ticks() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }
# One line per thread: id, voluntary context switches, name.
switches() {
  local task
  for task in /proc/"$pid"/task/*; do
    awk -v id="${task##*/}" -v name="$(tr ' ' '_' <"$task/comm" 2>/dev/null)" \
      '/^voluntary_ctxt_switches:/ { print id, $2, name }' "$task/status" 2>/dev/null || true
  done | sort
}
switches >"$home/switches.before"
start=$(ticks)
sleep "$seconds"
end=$(ticks)
switches >"$home/switches.after"
hz=$(getconf CLK_TCK)
rss_kb=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status")
hwm_kb=$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status")
threads=$(awk '/^Threads:/ { print $2 }' "/proc/$pid/status")
# Threads seen at both ends count their difference; threads seen only at the end count
# everything they did.
wakeups=$(join -a 2 -e 0 -o 0,1.2,2.2 "$home/switches.before" "$home/switches.after" |
  awk '{ sum += $3 - $2 } END { print sum + 0 }')

awk -v t="$((end - start))" -v hz="$hz" -v s="$seconds" -v rss="$rss_kb" -v hwm="$hwm_kb" -v th="$threads" \
  -v w="$wakeups" 'BEGIN {
  printf "idle CPU over %d s: %.3f %% of one core (target <= 0.3 %%)\n", s, 100 * t / hz / s
  printf "wake-ups: %.2f a second (target <= 5)\n", w / s
  printf "resident memory: %.1f MB, peak %.1f MB (target <= 30 MB); %d threads\n", rss / 1024, hwm / 1024, th
}'
if [ -n "${IDLE_USAGE_THREADS:-}" ]; then
  join -a 2 -e 0 -o 0,1.2,2.2,2.3 "$home/switches.before" "$home/switches.after" |
    awk -v s="$seconds" '$3 > $2 { printf "%8.2f/s  thread %s %s\n", ($3 - $2) / s, $1, $4 }' | sort -rn
fi

kill -TERM "$pid"
wait "$runner" || true
pid=""
runner=""
