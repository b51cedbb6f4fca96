#!/usr/bin/env bash
# The release program against an OBS far bigger than any real one: the tests' fake OBS
# (built here at release speed) with 100,000 scenes of 3 items, 100,000 inputs and 2
# filters on each, on loopback. The program is started as a user starts it ("--tray", two
# simulated decks, a temporary home whose settings name that OBS and whose profile has a
# key for it), and a stand-in panel asks its icon menu over D-Bus (AboutToShow and
# GetLayout) every 200 ms, timing each answer. In turn:
#
#   1. the catalog loads (until the log says the OBS is connected);
#   2. idle: the resident's CPU over SECONDS after the catalog is in (from /proc/<pid>/stat),
#      with the panel quiet;
#   3. the editor is opened from the icon's menu, and while it is open the OBS sends
#      SceneListChanged three times, 10 s apart (each makes the program load the catalog
#      again, and the editor's page asks for the new catalog); then it is closed.
#
# Prints the worst menu answer of each phase and of the whole run, and the idle CPU.
# Targets: every menu answer within 1 s; idle CPU under 1 % of one core.
#
# With OBS_CATALOG_CHURN=ms, two more scenes at the bottom of OBS's list (past every cap),
# each with OBS_CATALOG_CHURN_ITEMS items (default 5000), go on air in turn every ms
# milliseconds from the start; phase 2 then measures the program under that churn: its CPU
# each second over SECONDS (median and mean), its resident memory (lowest and highest of
# those seconds) and how many times it loaded the catalog (the OBS's count of GetSceneList).
# Targets: under 20 % of one core on median; the catalog loaded once.
#
# With OBS_CATALOG_MUTE_STORM=n, the OBS mutes and unmutes its inputs n times a second
# from the start, each time with its InputMuteStateChanged, in turn among the first
# OBS_CATALOG_MUTE_INPUTS inputs (default 1); phase 2 then measures the program under that
# storm as under the churn, and counts the catalog loads within those seconds and the
# connections lost over the whole run. Targets: under 20 % of one core on median; at most
# one catalog load per 10 s; no connection lost.
#
# With OBS_CATALOG_MIXED=n, the OBS sends n mixed events a second from the start (of every
# ten, eight change a mute, filter or scene item state, one starts or ends a media input, and
# one asks for a new catalog: an item, a filter or an input created), among the first
# OBS_CATALOG_MUTE_INPUTS inputs and scenes; phase 2 measures the program under them as under
# the storm, with the catalog loads and the requests they cost. Targets as under the storm.
#
# With OBS_CATALOG_STUDIO_STORM=n, the OBS says n times a second from the start that studio
# mode is on, each time with its StudioModeStateChanged (each asks for a new catalog); phase 2
# then measures the program under them as under the storm. Targets: under 20 % of one core on
# median; at most one catalog load per 10 s; no connection lost.
#
# With OBS_CATALOG_BURST=n, phase 2 is a burst instead: the OBS removes n inputs at once, each
# with its InputRemoved (as when a user deletes several sources), and the program is watched
# until OBS has been asked nothing for 5 s (at most SECONDS): the catalog loads after the burst
# (target: at most 2) and in all, the requests they cost, how long they took and the
# program's CPU over that time. Best with a catalog that loads in whole:
#   OBS_CATALOG_SCENES=1000 OBS_CATALOG_INPUTS=1000 OBS_CATALOG_BURST=50 OBS_CATALOG_NO_EDITOR=1 bench/obs_catalog.sh
#
# Without $DISPLAY the script starts a headless X server (Xvfb) with a window manager
# (openbox) for the run; the program always gets a session bus of its own (dbus-daemon).
#
#   bench/obs_catalog.sh [SECONDS]        (default 60: the idle window)
#   OBS_CATALOG_SCENES=n OBS_CATALOG_INPUTS=n bench/obs_catalog.sh   another size of OBS
#   OBS_CATALOG_PROGRAM=path bench/obs_catalog.sh   measures that build (say, an earlier one)
#   OBS_CATALOG_NO_EDITOR=1 bench/obs_catalog.sh    leaves out phase 3
#   OBS_CATALOG_CHURN=50 OBS_CATALOG_NO_EDITOR=1 bench/obs_catalog.sh   the on-air scene churning
#   OBS_CATALOG_MUTE_STORM=1000 OBS_CATALOG_NO_EDITOR=1 bench/obs_catalog.sh   a storm of mute changes
#   OBS_CATALOG_MIXED=5000 OBS_CATALOG_MUTE_INPUTS=100 OBS_CATALOG_NO_EDITOR=1 bench/obs_catalog.sh   mixed events
#   OBS_CATALOG_STUDIO_STORM=100 OBS_CATALOG_NO_EDITOR=1 bench/obs_catalog.sh   studio mode said on, over and over
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=bench/headless_session.sh
source "$root/bench/headless_session.sh"
seconds="${1:-60}"
case "$seconds" in '' | *[!0-9]* | 0) echo "obs_catalog: SECONDS must be a whole number above 0" >&2; exit 2 ;; esac
scenes="${OBS_CATALOG_SCENES:-100000}"
inputs="${OBS_CATALOG_INPUTS:-100000}"
churn="${OBS_CATALOG_CHURN:-}"
churn_items="${OBS_CATALOG_CHURN_ITEMS:-5000}"
storm="${OBS_CATALOG_MUTE_STORM:-}"
storm_inputs="${OBS_CATALOG_MUTE_INPUTS:-1}"
mixed="${OBS_CATALOG_MIXED:-}"
studio="${OBS_CATALOG_STUDIO_STORM:-}"
burst="${OBS_CATALOG_BURST:-}"
case "$churn$churn_items$storm$storm_inputs$mixed$studio$burst" in *[!0-9]*) echo "obs_catalog: OBS_CATALOG_CHURN, _CHURN_ITEMS, _MUTE_STORM, _MUTE_INPUTS, _MIXED, _STUDIO_STORM and _BURST must be whole numbers" >&2; exit 2 ;; esac
churning=()
[ -n "$churn" ] && churning=(--churn "$churn" --churn-items "$churn_items")
[ -n "$storm" ] && churning+=(--mute-storm "$storm")
[ -n "$mixed" ] && churning+=(--mixed-storm "$mixed")
[ -n "$studio" ] && churning+=(--studio-storm "$studio")
churning+=(--mute-inputs "$storm_inputs")

program="${OBS_CATALOG_PROGRAM:-}"
targets=(corvanel_bench_idle_probe corvanel_bench_menu_probe corvanel-fake-obs)
[ -z "$program" ] && targets+=(corvanel corvanel-editor)
cmake --preset release >/dev/null
nice -n 10 cmake --build --preset release -j3 --target "${targets[@]}" >/dev/null
[ -z "$program" ] && program="$root/build/release/src/corvanel"
bench="$root/build/release/bench"

home="$(mktemp -d /tmp/corvanel-obs-catalog-XXXXXX)"
pid=""
fake=""
poller=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid"; fi
  if [ -n "$pid" ]; then wait "$pid" 2>/dev/null || true; fi
  if [ -n "$poller" ]; then kill "$poller" 2>/dev/null || true; fi
  exec 7>&- 2>/dev/null || true
  if [ -n "$fake" ]; then kill "$fake" 2>/dev/null || true; fi
  headless_session_stop
  rm -rf "$home"
}
trap cleanup EXIT

headless_session_start "$home" obs_catalog

# The OBS, fed events through its standard input.
mkfifo "$home/obs.in"
"$bench/corvanel-fake-obs" --scenes "$scenes" --inputs "$inputs" --items 3 --filters 2 "${churning[@]}" \
  <"$home/obs.in" >"$home/obs.out" 2>&1 &
fake=$!
exec 7>"$home/obs.in"
for _ in $(seq 600); do grep -q '^ready ' "$home/obs.out" && break; sleep 0.1; done
port="$(awk '/^ready / { print $2 }' "$home/obs.out")"
[ -n "$port" ] || { echo "obs_catalog: the fake OBS didn't start" >&2; cat "$home/obs.out" >&2; exit 1; }
emit() { printf 'emit %s\n' "$1" >&7; }

export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_STATE_HOME="$home/.local/state" \
  XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache"
mkdir -p "$XDG_CONFIG_HOME/Corvanel/profiles"
printf '{"obs": [{"name": "Big", "host": "127.0.0.1", "port": %s}], "active": {%s}}\n' "$port" \
  '"ajazz-akp153e-rev2": "OBS ajazz-akp153e-rev2", "mirabox-n3-v3": "OBS mirabox-n3-v3"' \
  >"$XDG_CONFIG_HOME/Corvanel/settings.json"
# Each deck shows a key for that OBS, so the editor's page asks for its catalog whichever
# deck it opens on.
for deck in ajazz-akp153e-rev2 mirabox-n3-v3; do
  cat >"$XDG_CONFIG_HOME/Corvanel/profiles/$deck.json" <<EOF
{"name": "OBS $deck", "device": "$deck", "pages": [{"name": "One", "keys": {
  "0": {"title": "Rec", "action": {"type": "obs", "on": "Big", "do": "record"}}}}]}
EOF
done
log="$XDG_STATE_HOME/Corvanel/logs/corvanel.log"

(
  export CORVANEL_SIMULATED_DECKS="ajazz-akp153e-rev2,mirabox-n3-v3"
  exec "$program" --tray >"$home/output.txt" 2>&1
) &
pid=$!
started="$EPOCHREALTIME"

# The stand-in panel, from now until stop_panel.
start_panel() {
  rm -f "$home/stop"
  "$bench/corvanel_bench_menu_probe" poll "$pid" 200 "$home/stop" >>"$home/menu.txt" &
  poller=$!
}
stop_panel() {
  touch "$home/stop"
  wait "$poller" || true
  poller=""
}
start_panel

# The worst menu answer between two times (seconds since the epoch), and how many were asked.
worst() {
  awk -v from="$1" -v to="$2" '$1 >= from && $1 < to {
      n += 1; if ($2 > w) { w = $2; at = $1 } if ($3 == "failed:") f += 1
    } END { printf "%.1f ms (of %d answers, %d failed)", w, n, f }' "$home/menu.txt"
}
ticks() { sed 's/^.*) //' "/proc/$pid/stat" | awk '{ print $12 + $13 }'; }
alive() { kill -0 "$pid" 2>/dev/null || { echo "obs_catalog: the program ended" >&2; tail -n 20 "$home/output.txt" >&2; exit 1; }; }

# 1. The catalog loads.
connected=""
for _ in $(seq 3000); do
  alive
  if [ -f "$log" ] && grep -q "Connected to OBS .* at 127.0.0.1:$port\$" "$log"; then connected="$EPOCHREALTIME"; break; fi
  sleep 0.1
done
[ -n "$connected" ] || { echo "obs_catalog: the program didn't connect to the OBS in 300 s" >&2; tail -n 20 "$log" >&2; exit 1; }
grep -h "OBS at 127.0.0.1:$port" "$log" | sed 's/^/log: /' || true
awk -v s="$started" -v c="$connected" -v n="$scenes" -v i="$inputs" 'BEGIN {
  printf "OBS of %d scenes and %d inputs: start -> catalog in: %.1f s\n", n, i, c - s }'
sleep 5
echo "menu while the catalog loaded: worst answer $(worst 0 "$EPOCHREALTIME")"

# How many requests of a type the OBS has had (its answer to this question, not an earlier one).
requests_of() {
  local asked n=""
  asked=$(grep -c "^count $1 " "$home/obs.out" || true)
  printf 'count %s\n' "$1" >&7
  for _ in $(seq 100); do
    n="$(awk -v t="$1" -v a="$asked" '$1 == "count" && $2 == t { k += 1; if (k > a) n = $3 } END { print n }' "$home/obs.out")"
    [ -n "$n" ] && break
    sleep 0.05
  done
  echo "${n:-?}"
}

# 2. Idle: nothing asks the program anything, the menu neither (but for the churn, if any).
stop_panel
hz=$(getconf CLK_TCK)
# The requests a catalog load asks, as "GetSceneList GetInputMute GetSourceFilterList GetSceneItemList".
load_requests() {
  echo "$(requests_of GetSceneList) $(requests_of GetInputMute) $(requests_of GetSourceFilterList) $(requests_of GetSceneItemList)"
}
if [ -n "$burst" ]; then
  read -r loads_before mutes_before filters_before lists_before <<<"$(load_requests)"
  before=$(ticks)
  from="$EPOCHREALTIME"
  printf 'remove-inputs %s\n' "$burst" >&7
  # Watched until nothing is asked for 5 s: the time of the last change is when the loads ended.
  seen="$(load_requests)"
  ended="$from"
  ended_ticks=$before
  quiet=0
  while [ "$quiet" -lt 10 ] && awk -v a="$from" -v b="$EPOCHREALTIME" -v s="$seconds" 'BEGIN { exit !(b - a < s) }'; do
    sleep 0.5
    now_ticks=$(ticks)
    now="$(load_requests)"
    if [ "$now" != "$seen" ]; then seen="$now"; ended="$EPOCHREALTIME"; ended_ticks=$now_ticks; quiet=0; else quiet=$((quiet + 1)); fi
  done
  alive
  read -r loads_after mutes_after filters_after lists_after <<<"$seen"
  echo "burst: $(grep -m 1 '^removed ' "$home/obs.out" | awk '{ print $2 }') inputs removed at once, each with its InputRemoved"
  awk -v a="$loads_before" -v b="$loads_after" 'BEGIN {
    printf "catalog loads after the burst: %d (target: at most 2); in all, the connection'"'"'s own included: %d (target: at most 3)\n", b - a, b }'
  echo "requests after the burst: $((mutes_after - mutes_before)) GetInputMute, $((filters_after - filters_before)) GetSourceFilterList, $((lists_after - lists_before)) GetSceneItemList"
  awk -v a="$from" -v b="$ended" -v t="$((ended_ticks - before))" -v hz="$hz" 'BEGIN {
    d = b - a; printf "the loads ended %.1f s after the burst; CPU of the program over that time: %.1f %% of one core (%.1f s of CPU)\n", d, (d > 0 ? 100 * t / hz / d : 0), t / hz }'
  echo "connections lost so far: $(grep -c "Lost OBS Big\$" "$log" || true) (target 0)"
elif [ -n "$churn" ] || [ -n "$storm" ] || [ -n "$mixed" ] || [ -n "$studio" ]; then
  what=""
  [ -n "$churn" ] && what="the scene on air ($churn_items items) switching every $churn ms"
  [ -n "$storm" ] && what="${what:+$what and }$storm mute changes a second among $storm_inputs inputs"
  [ -n "$mixed" ] && what="${what:+$what and }$mixed mixed events a second among $storm_inputs inputs and scenes"
  [ -n "$studio" ] && what="${what:+$what and }studio mode said on $studio times a second"
  loads_before=$(requests_of GetSceneList)
  # Each second's CPU share in turn, and the resident memory at each.
  : >"$home/churn.txt"
  last=$(ticks)
  at="$EPOCHREALTIME"
  window_from="$at"
  for _ in $(seq "$seconds"); do
    sleep 1
    now=$(ticks)
    now_at="$EPOCHREALTIME"
    rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status")
    awk -v t="$((now - last))" -v hz="$hz" -v a="$at" -v b="$now_at" -v r="$rss" 'BEGIN {
      printf "%.2f %d\n", 100 * t / hz / (b - a), r }' >>"$home/churn.txt"
    last=$now
    at="$now_at"
  done
  alive
  loads_after=$(requests_of GetSceneList)
  window_to="$EPOCHREALTIME"
  sort -n "$home/churn.txt" | awk -v s="$seconds" -v w="$what" '
    { cpu[NR] = $1; sum += $1; if (min == "" || $2 < min) min = $2; if ($2 > max) max = $2 }
    END {
      median = NR % 2 ? cpu[(NR + 1) / 2] : (cpu[NR / 2] + cpu[NR / 2 + 1]) / 2
      printf "CPU of the program over %d s with %s: median %.1f %%, mean %.1f %%, highest second %.1f %% of one core (target: median < 20 %%)\n",
        s, w, median, sum / NR, cpu[NR]
      printf "resident memory over those seconds: %.0f to %.0f MiB\n", min / 1024, max / 1024
    }'
  # Counted over the seconds the window really took: each of its turns takes a little more
  # than its second.
  awk -v a="$loads_before" -v b="$loads_after" -v from="$window_from" -v to="$window_to" 'BEGIN {
    w = to - from; most = int(w / 10); if (most * 10 < w) most += 1
    printf "catalog loads within those seconds (%.1f s by the clock): %d (target: at most %d, one per 10 s)\n", w, b - a, most }'
  echo "catalog loads since the program started: $loads_after; scene item lists asked: $(requests_of GetSceneItemList); single item states asked: $(requests_of GetSceneItemEnabled); input mute states asked: $(requests_of GetInputMute)"
  echo "connections lost so far: $(grep -c "Lost OBS Big\$" "$log" || true) (target 0)"
else
  before=$(ticks)
  sleep "$seconds"
  after=$(ticks)
  alive
  awk -v t="$((after - before))" -v hz="$hz" -v s="$seconds" 'BEGIN {
    printf "idle CPU of the program over %d s after the catalog is in: %.2f %% of one core (target < 1 %%)\n", s, 100 * t / hz / s }'
fi
start_panel

# 3. The editor open, the OBS changing its scene list under it.
if [ -z "${OBS_CATALOG_NO_EDITOR:-}" ]; then
  headless_menu_find "$pid" "Open editor" obs_catalog
  editor_from="$EPOCHREALTIME"
  before=$(ticks)
  "$bench/corvanel_bench_idle_probe" window-shown Corvanel 60000 >"$home/window.txt" &
  shown=$!
  sleep 0.2
  headless_menu_click
  if wait "$shown"; then echo "editor: its window showed its page"; else echo "editor: its window never showed its page"; fi
  for _ in 1 2 3; do
    sleep 10
    emit SceneListChanged
  done
  sleep 20
  after=$(ticks)
  alive
  "$bench/corvanel_bench_idle_probe" window-close Corvanel || echo "obs_catalog: couldn't close the editor window" >&2
  awk -v t="$((after - before))" -v hz="$hz" -v s="$(awk -v a="$editor_from" -v b="$EPOCHREALTIME" 'BEGIN { print b - a }')" 'BEGIN {
    printf "CPU of the program with the editor open and three scene list changes: %.1f %% of one core over %.0f s\n", 100 * t / hz / s, s }'
  echo "menu with the editor open: worst answer $(worst "$editor_from" "$EPOCHREALTIME")"
  sleep 3
fi

stop_panel
echo "menu over the whole run: worst answer $(worst 0 "$EPOCHREALTIME") (target <= 1000 ms)"
failed=$(grep -c ' failed: ' "$home/menu.txt" || true)
[ "$failed" -eq 0 ] || grep -m 3 ' failed: ' "$home/menu.txt" >&2

kill -TERM "$pid"
wait "$pid" || true
pid=""
