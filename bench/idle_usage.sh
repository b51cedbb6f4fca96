#!/usr/bin/env bash
# Idle cost of the release program with two simulated decks: the share of one core it
# uses over a quiet minute and its resident memory, read from /proc/<pid>/stat and
# /proc/<pid>/status. Targets: at most 0.5 % of one core and 30 MB.
#
#   bench/idle_usage.sh [SECONDS]     (default 60)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-60}"

cmake --preset release >/dev/null
cmake --build --preset release --target corvanel >/dev/null
program="$root/build/release/src/corvanel"

home="$(mktemp -d /tmp/corvanel-idle-XXXXXX)"
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid"; fi
  rm -rf "$home"
}
trap cleanup EXIT

env -u DISPLAY HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_STATE_HOME="$home/.local/state" \
  XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" \
  CORVANEL_SIMULATED_DECKS=ajazz-akp153e-rev2,mirabox-n3-v3 "$program" &
pid=$!

# Wait (at most 30 s) until both decks have drawn, then give start-up a few seconds to settle.
pictures="$home/.local/state/Corvanel/simulated"
for _ in $(seq 300); do
  [ -f "$pictures/ajazz-akp153e-rev2-1.png" ] && [ -f "$pictures/mirabox-n3-v3-1.png" ] && break
  sleep 0.1
done
[ -f "$pictures/ajazz-akp153e-rev2-1.png" ] || { echo "idle_usage: the decks never drew" >&2; exit 1; }
sleep 5

# Fields 14 and 15 of /proc/<pid>/stat: user and system time in clock ticks. The command
# name in field 2 has no spaces here, so plain splitting serves.
ticks() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }
start=$(ticks)
sleep "$seconds"
end=$(ticks)
hz=$(getconf CLK_TCK)
rss_kb=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status")
hwm_kb=$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status")
threads=$(awk '/^Threads:/ { print $2 }' "/proc/$pid/status")

awk -v t="$((end - start))" -v hz="$hz" -v s="$seconds" -v rss="$rss_kb" -v hwm="$hwm_kb" -v th="$threads" 'BEGIN {
  printf "idle CPU over %d s: %.3f %% of one core (target <= 0.5 %%)\n", s, 100 * t / hz / s
  printf "resident memory: %.1f MB, peak %.1f MB (target <= 30 MB); %d threads\n", rss / 1024, hwm / 1024, th
}'

kill -TERM "$pid"
wait "$pid"
pid=""
