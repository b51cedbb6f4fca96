#!/usr/bin/env bash
# Idle cost of the release program started with "--tray" and two simulated decks, measured
# over its whole process tree (the program and every process below it):
#
#   - resident memory: the sum of PSS (each shared page split among the processes sharing
#     it) and the sum of RSS, from /proc/<pid>/smaps_rollup;
#   - web engine processes: WebKitWebProcess and WebKitNetworkProcess below the program;
#   - idle CPU: user and system time over a quiet window, as a share of one core;
#   - wake-ups a second: a wake-up is a thread going to sleep and being woken again, the sum
#     over all threads of their voluntary context switches (/proc/<pid>/task/*/status);
#     threads that start or end inside the window count only for the part of it they lived;
#   - exec → first deck picture: from just before exec (bash's $EPOCHREALTIME in the
#     process that then execs the program) to the modification time of each simulated
#     deck's first picture file, and to that of its last picture of start-up (the file as it
#     stands once it stayed unchanged for two seconds: the whole first page).
#
# Then it opens the editor as a user does, from the icon's menu (com.canonical.dbusmenu
# "clicked" on "Open editor" over the session bus), and reports the time from the click to
# the window showing its page (the window's picture showing text) and the figures while it
# is open; closes it with the window's close button (WM_DELETE_WINDOW), waits for the
# editor process to end (it is kept for a minute after the window is hidden) and for its
# web engine processes to be gone, and measures the idle figures again.
# Targets: tree <= 30 MB, no web engine process, <= 0.3 % of one core, <= 5 wake-ups a
# second, first picture <= 0.5 s after exec on an idle machine, editor <= 1.5 s.
#
# Without $DISPLAY the script starts a headless X server (Xvfb) with a window manager
# (openbox) for the run; the program always gets a session bus of its own (dbus-daemon).
#
#   bench/idle_usage.sh [SECONDS]     (default 60: each idle window)
#   IDLE_USAGE_THREADS=1 bench/idle_usage.sh   also lists the threads that woke, busiest first
#   IDLE_USAGE_PROGRAM=path bench/idle_usage.sh  measures that build (say, an earlier one) as it is
#   IDLE_USAGE_NO_EDITOR=1 bench/idle_usage.sh   measures start-up and idle only
#   IDLE_USAGE_OBS=1 bench/idle_usage.sh       with an OBS connected and idle: the tests' fake OBS
#     on loopback (the sample OBS of two scenes), named by the settings, with a record key for
#     it on each deck's first page
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=bench/headless_session.sh
source "$root/bench/headless_session.sh"
seconds="${1:-60}"
case "$seconds" in '' | *[!0-9]* | 0) echo "idle_usage: SECONDS must be a whole number above 0" >&2; exit 2 ;; esac

program="${IDLE_USAGE_PROGRAM:-}"
targets=(corvanel_bench_idle_probe)
[ -n "${IDLE_USAGE_OBS:-}" ] && targets+=(corvanel-fake-obs)
[ -z "$program" ] && targets+=(corvanel corvanel-editor)
cmake --preset release >/dev/null
nice -n 10 cmake --build --preset release -j3 --target "${targets[@]}" >/dev/null
[ -z "$program" ] && program="$root/build/release/src/corvanel"
probe="$root/build/release/bench/corvanel_bench_idle_probe"

home="$(mktemp -d /tmp/corvanel-idle-XXXXXX)"
pid=""
fake=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid"; fi
  if [ -n "$pid" ]; then wait "$pid" 2>/dev/null || true; fi
  exec 7>&- 2>/dev/null || true
  if [ -n "$fake" ]; then kill "$fake" 2>/dev/null || true; fi
  headless_session_stop
  rm -rf "$home"
}
trap cleanup EXIT

headless_session_start "$home" idle_usage

export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_STATE_HOME="$home/.local/state" \
  XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache"
decks=(ajazz-akp153e-rev2 mirabox-n3-v3)
if [ -n "${IDLE_USAGE_OBS:-}" ]; then
  # The OBS serves until its standard input closes.
  mkfifo "$home/obs.in"
  "$root/build/release/bench/corvanel-fake-obs" <"$home/obs.in" >"$home/obs.out" 2>&1 &
  fake=$!
  exec 7>"$home/obs.in"
  for _ in $(seq 100); do grep -q '^ready ' "$home/obs.out" && break; sleep 0.1; done
  port="$(awk '/^ready / { print $2 }' "$home/obs.out")"
  [ -n "$port" ] || { echo "idle_usage: the fake OBS didn't start" >&2; cat "$home/obs.out" >&2; exit 1; }
  mkdir -p "$XDG_CONFIG_HOME/Corvanel/profiles"
  printf '{"obs": [{"name": "Studio", "host": "127.0.0.1", "port": %s}], "active": {%s}}\n' "$port" \
    "\"${decks[0]}\": \"OBS ${decks[0]}\", \"${decks[1]}\": \"OBS ${decks[1]}\"" \
    >"$XDG_CONFIG_HOME/Corvanel/settings.json"
  for deck in "${decks[@]}"; do
    cat >"$XDG_CONFIG_HOME/Corvanel/profiles/$deck.json" <<EOF
{"name": "OBS $deck", "device": "$deck", "pages": [{"name": "One", "keys": {
  "0": {"title": "Rec", "action": {"type": "obs", "on": "Studio", "do": "record"}}}}]}
EOF
  done
fi
pictures="$XDG_STATE_HOME/Corvanel/simulated"
files=()
for deck in "${decks[@]}"; do files+=("$pictures/$deck-1.png"); done

# The picture files' times, looked at from before the program starts until start-up settles.
"$probe" pictures 2000 30000 "${files[@]}" >"$home/pictures.txt" &
watcher=$!
sleep 0.1
(
  IFS=,
  export CORVANEL_SIMULATED_DECKS="${decks[*]}"
  printf '%s\n' "$EPOCHREALTIME" >"$home/exec.time"
  exec "$program" --tray >"$home/output.txt" 2>&1
) &
pid=$!
wait "$watcher"
started="$(cat "$home/exec.time")"
[ -f "${files[0]}" ] && [ -f "${files[1]}" ] || {
  echo "idle_usage: the decks never drew" >&2
  cat "$home/output.txt" >&2
  exit 1
}
while read -r file first last versions; do
  awk -v f="${file##*/}" -v a="$first" -v b="$last" -v s="$started" -v n="$versions" 'BEGIN {
    printf "exec -> first picture of %s: %.3f s; its whole first page: %.3f s (%d pictures) (target <= 0.5 s)\n",
      f, a - s, b - s, n
  }'
done <"$home/pictures.txt"

# The program and every process below it.
tree() {
  ps -e -o pid=,ppid= | awk -v top="$pid" '
    { parent[$1] = $2 }
    END {
      for (p in parent) {
        for (q = p; q != "" && q != 0 && q != top; q = parent[q]) {}
        if (q == top) print p
      }
    }'
}
# A process's program file's name, or its command name when that can't be read.
program_name() { basename "$(readlink "/proc/$1/exe" 2>/dev/null || cat "/proc/$1/comm" 2>/dev/null)"; }
web_engines() {
  local p
  for p in $(tree); do
    case "$(program_name "$p")" in WebKitWebProcess | WebKitNetworkProcess) echo "$p" ;; esac
  done
}
# Fields 14 and 15 of /proc/<pid>/stat (counted after the command name, which may hold
# spaces): user and system time in clock ticks, one line per process.
ticks() {
  local p
  for p in $(tree); do
    sed 's/^.*) //' "/proc/$p/stat" 2>/dev/null | awk -v p="$p" '{ print p, $12 + $13 }' || true
  done | LC_ALL=C sort
}
# One line per thread: process/thread, voluntary context switches, process and thread name.
switches() {
  local p task
  for p in $(tree); do
    for task in /proc/"$p"/task/*; do
      awk -v id="$p/${task##*/}" -v name="$(program_name "$p"):$(tr ' ' '_' <"$task/comm" 2>/dev/null)" \
        '/^voluntary_ctxt_switches:/ { print id, $2, name }' "$task/status" 2>/dev/null || true
    done
  done | LC_ALL=C sort
}
# Resident memory of the tree: "PSS RSS processes threads", kB.
memory() {
  local p
  for p in $(tree); do
    awk -v t="$(awk '/^Threads:/ { print $2 }' "/proc/$p/status" 2>/dev/null)" \
      '/^Pss:/ { pss = $2 } /^Rss:/ { rss = $2 } END { print pss + 0, rss + 0, t + 0 }' \
      "/proc/$p/smaps_rollup" 2>/dev/null || true
  done | awk '{ pss += $1; rss += $2; n += 1; th += $3 } END { print pss + 0, rss + 0, n + 0, th + 0 }'
}
snapshot() {
  local when="$1"
  read -r pss rss processes threads < <(memory)
  awk -v w="$when" -v pss="$pss" -v rss="$rss" -v n="$processes" -v th="$threads" -v web="$(web_engines | wc -l)" 'BEGIN {
    printf "%s: process tree %.1f MB PSS, %.1f MB RSS (target <= 30 MB); %d processes, %d threads; %d web engine processes (target 0)\n",
      w, pss / 1024, rss / 1024, n, th, web
  }'
  grep -h "^VmHWM:" "/proc/$pid/status" | awk -v w="$when" '{ printf "%s: the program'"'"'s peak RSS %.1f MB\n", w, $2 / 1024 }'
}
# Idle CPU and wake-ups of the tree over $seconds, with the memory at the end.
idle() {
  local when="$1"
  switches >"$home/switches.before"
  ticks >"$home/ticks.before"
  sleep "$seconds"
  ticks >"$home/ticks.after"
  switches >"$home/switches.after"
  local hz t w
  hz=$(getconf CLK_TCK)
  # Processes and threads seen at both ends count their difference; those seen only at the
  # end count everything they did.
  t=$(LC_ALL=C join -a 2 -e 0 -o 0,1.2,2.2 "$home/ticks.before" "$home/ticks.after" | awk '{ sum += $3 - $2 } END { print sum + 0 }')
  w=$(LC_ALL=C join -a 2 -e 0 -o 0,1.2,2.2 "$home/switches.before" "$home/switches.after" |
    awk '{ sum += $3 - $2 } END { print sum + 0 }')
  awk -v when="$when" -v t="$t" -v hz="$hz" -v s="$seconds" -v w="$w" 'BEGIN {
    printf "%s: idle CPU over %d s: %.3f %% of one core (target <= 0.3 %%)\n", when, s, 100 * t / hz / s
    printf "%s: wake-ups: %.2f a second (target <= 5)\n", when, w / s
  }'
  snapshot "$when"
  if [ -n "${IDLE_USAGE_THREADS:-}" ]; then
    LC_ALL=C join -a 2 -e 0 -o 0,1.2,2.2,2.3 "$home/switches.before" "$home/switches.after" |
      awk -v s="$seconds" '$3 > $2 { printf "%8.2f/s  thread %s %s\n", ($3 - $2) / s, $1, $4 }' | sort -rn
  fi
}

if [ -n "${IDLE_USAGE_OBS:-}" ]; then
  log="$XDG_STATE_HOME/Corvanel/logs/corvanel.log"
  for _ in $(seq 300); do
    [ -f "$log" ] && grep -q "Connected to OBS .* at 127.0.0.1:$port\$" "$log" && break
    sleep 0.1
  done
  grep -q "Connected to OBS .* at 127.0.0.1:$port\$" "$log" || { echo "idle_usage: the program didn't connect to the OBS" >&2; exit 1; }
  echo "OBS connected"
fi
sleep 3
idle "tray, editor never opened"

if [ -z "${IDLE_USAGE_NO_EDITOR:-}" ]; then
  # The icon's menu, as the notification area works it.
  headless_menu_find "$pid" "Open editor" idle_usage

  "$probe" window-shown Corvanel 60000 >"$home/window.txt" &
  shown=$!
  sleep 0.2
  clicked="$EPOCHREALTIME"
  headless_menu_click
  wait "$shown" || { echo "idle_usage: the editor window never showed its page" >&2; tail -n 20 "$home/output.txt" >&2; exit 1; }
  read -r mapped page <"$home/window.txt"
  awk -v c="$clicked" -v m="$mapped" -v p="$page" 'BEGIN {
    printf "\"Open editor\" -> window shown: %.3f s; -> page shown: %.3f s (target <= 1.5 s)\n", m - c, p - c
  }'
  sleep 2
  snapshot "editor open"
  web_engines >"$home/web.pids"

  "$probe" window-close Corvanel || { echo "idle_usage: couldn't close the editor window" >&2; exit 1; }
  closed="$EPOCHREALTIME"
  # The editor process is kept a minute after its window is hidden.
  for _ in $(seq 1800); do
    [ -z "$(for p in $(tree); do [ "$(program_name "$p")" = corvanel-editor ] && echo "$p"; done)" ] && break
    sleep 0.1
  done
  ended="$EPOCHREALTIME"
  # Its web engine processes end when their channel to it does.
  left=0
  for _ in $(seq 150); do
    left=0
    while read -r web; do [ -n "$web" ] && [ -d "/proc/$web" ] && left=$((left + 1)); done <"$home/web.pids"
    [ "$left" -eq 0 ] && break
    sleep 0.1
  done
  awk -v c="$closed" -v e="$ended" -v g="$EPOCHREALTIME" -v l="$left" 'BEGIN {
    printf "editor closed -> editor process ended: %.1f s; -> its web engine processes ended: %.1f s (%d left running)\n",
      e - c, g - c, l
  }'
  sleep 5
  idle "after the editor was opened and closed"
fi

kill -TERM "$pid"
wait "$pid" || true
pid=""
