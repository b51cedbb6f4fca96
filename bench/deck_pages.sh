#!/usr/bin/env bash
# Page switches of the release program's simulated decks, measured from outside: the decks are
# pressed through their control sockets and watched through their capture files
# (corvanel_bench_deck_probe), the program started with "--tray" as bench/idle_usage.sh starts it.
#
#   bench/deck_pages.sh paging [SECONDS]   (default 15)
#       Two decks. Deck A (AKP153) pages through pages of 14 key pictures of its own each
#       (PNG, 2000 × 2000 pixels, 12 pages, so no cache holds them all) with a press every
#       100 ms; deck B (N3) turns between two plain pages every 400 ms meanwhile. Reports deck
#       B's page switch time (press to its new page on the deck: median, worst) and the
#       program's CPU in each of the 10 s after the last press.
#       Targets: deck B median <= 50 ms, worst <= 250 ms; under 2 % of a core within 5 s.
#       DECK_PAGES_PROGRAM=path measures that build (say, an earlier one) instead.
#
#   bench/deck_pages.sh turnover [SECONDS]   (default 15)
#       As paging, but deck A has 43 pages of 14 distinct pictures of about 1 MiB each (PNG of
#       random pixels, 600 × 600), far more than the picture file cache keeps, so the pages
#       turning over are read again: deck B's switch time and the CPU after the last press.
#
#   bench/deck_pages.sh costly [RUNS]   (default 9)
#       Two decks. In each run deck A (AKP153) turns to a page of five SVG documents never drawn,
#       each of which takes the SVG helper past its drawing deadline, and stays there; a while
#       later (0.2 to 16 s, a different while each run) deck B (N3) turns to a page of five
#       SVG icons never drawn. Reports the time from deck B's press until all five icons are on
#       it, per run, median and worst. Target: every run within 12 s (one drawing deadline and
#       a little). DECK_PAGES_PROGRAM=path measures that build instead.
#   bench/deck_pages.sh large [SECONDS]   (default 30)
#       Eight decks (two of each built-in model), each model's profile of two pages, every
#       page holding one PNG just under the decoders' limit (11,585 × 11,585 RGBA, 512 MiB
#       decoded, about 0.5 MB on disk) beside two PNGs of 2000 × 2000; key 0 of every deck
#       pressed every 200 ms. Reports the program's peak resident memory, what key 1 of each
#       deck shows once the decks rest (the large picture's one colour, not the key's
#       background), then how long a plain press (key 2, a title that turns to its second
#       state) takes to show on each deck.
#       Targets: peak under 1 GiB; every plain press within 1 s.
#
#   DECK_PAGES_OLD=path bench/deck_pages.sh switch [ROUNDS]   (default 6)
#       Paired rounds of this build against the program at DECK_PAGES_OLD (say, an earlier
#       build), both running side by side on decks of their own, measured one after the other
#       in each round (which goes first alternates): each switch turns to a page never shown,
#       of SVG key pictures never drawn (14 keys on deck A, 5 on deck B). Cold: the SVG helper
#       has ended (12 s without a drawing) and starts for the switch; warm: it runs. One deck
#       (A) and two decks (A and B pressed together). For each: the time from the press until
#       the new page first reaches the deck (key 1 shows something else) and until the deck's
#       final picture (its last change before 1.5 s without one), median and worst per build.
#
#   DECK_PAGES_OLD=path bench/deck_pages.sh looks [SESSIONS]   (default 2)
#       Paired page switches of one AKP153E against the program at DECK_PAGES_OLD, as the user
#       sees a press: key 0 of each profile turns to the next profile, whose 18 keys show
#       built-in glyphs never drawn before, with the SVG helper running (warm). Each session
#       starts both programs afresh and makes 11 switches of each, one build after the other,
#       which goes first alternating. Reports, per build, the medians and worst of: the pressed
#       key's look (key 0 first shows something else), the new page (key 1 does), the final
#       picture, the key pictures sent per switch, and the keys that, once the deck rests, show
#       what they showed before the press or a single colour (a stale look, or no icon). Each
#       switch's figures go to standard error as they come.
#
#   DECK_PAGES_OLD=path bench/deck_pages.sh quiet [ROUNDS] [QUIET_SECONDS]   (defaults 6, 15)
#       As looks, each switch after a quiet while: QUIET_SECONDS after the last press (the SVG
#       helper has ended 10 s after its last drawing), key 0 of the first AKP153E turns the decks
#       to the next profile, whose 18 keys show built-in glyphs never drawn before; the two builds
#       one after the other, which goes first alternating. One, two and three AKP153E showing the
#       profile (DECK_PAGES_DECKS="1 2 3"), each count with both programs started afresh, ROUNDS
#       switches each. Reports, per build and count, the medians and worst of: the pressed key's
#       look (on the deck pressed), the new page and the final picture on every deck, the key
#       pictures sent to each deck per switch, and the keys at rest stale or without their icon.
#
#   DECK_PAGES_OLD=path bench/deck_pages.sh photos [ROUNDS] [QUIET_SECONDS] ["warm quiet cold"]
#                                                               (defaults 8, 15, all three)
#       Paired page switches to a page of large photos, as looks and quiet pair them: one AKP153E
#       (and three, DECK_PAGES_DECKS="1 3", the default) showing a profile whose key 0 turns
#       between a plain page (colours) and a page whose keys 1 to 17 show photos of their own,
#       all in one folder: PNG of 1600 × 1600 (about 4 MB) and JPEG of 3000 × 2000 (about
#       2.6 MB) by turns, of noise that doesn't compress, each photo a colour of its own under
#       its noise. Key 0 of every deck is pressed at once. The photos page is shown once after
#       the start. warm: each switch 1.5 s after the turn back to the plain page; quiet: the
#       decks turned back, then QUIET_SECONDS without a press before the switch; cold: as warm,
#       each switch to a page of its own whose photos no program has read (the same photos
#       linked into a folder of their own), so every photo is read and decoded. Each count and
#       condition with both programs started afresh, ROUNDS switches each, which build goes
#       first alternating. Reports, per build, count and condition, the medians and worst of:
#       the pressed look (key 0 first shows something else, on each deck), the new page (key 1
#       first changes), the final picture (the last change before the decks rest 1.5 s), the
#       key pictures and the writes ("STP") sent to each deck per switch, and the keys at rest
#       that show the wrong thing (a key 1 to 17 whose mean colour isn't its photo's); then the
#       targets against the program at DECK_PAGES_OLD: medians of pictures per switch <= old's
#       + 2, final picture <= 1.15 × old's + 5 ms, pressed look <= 1.5 × old's + 3 ms; and each
#       build's CPU per switch (from its turn to the photos page to the end of its rest), median
#       and most. Each switch's figures, and each write with its time and the keys it showed, go to standard
#       error as they come.
#
#   [DECK_PAGES_OLD=path] bench/deck_pages.sh startup [STARTS]   (default 3)
#       The first page after each deck connects, as each deck's capture shows it up to its first
#       keep-alive: an N3 (keep-alive model) whose first page shows glyphs, and an AKP153E whose
#       first page of 17 large pictures is slow to draw; then, started again, the starter profile
#       (its program-icon keys) on one deck of each built-in model. One line per deck and start,
#       of this build and, when given, of the program at DECK_PAGES_OLD.
#
#   bench/deck_pages.sh stuck [ROUNDS] [five|twelve] [free|pinned]   (default 8, both, both)
#       Three decks: A (AKP153E), B (N3), C (153). Picture files on a mount that stopped
#       answering: the program runs with corvanel_bench_stuck_open in front of the C library,
#       whose opens of those files hang until the bench lets them through. "five": decks A and B
#       each have a page of five different such PNGs (A's each in a folder of its own, B's in one
#       folder); C's pages hold colours alone. "twelve": deck A has a page of twelve, each in a
#       folder of its own; B's and C's pages hold colours and PNGs of a folder that answers. Each
#       round (ROUNDS of 2.5 s) the decks with stuck pictures turn to that page (timed, no
#       target), hold its key 1 down (pressed look timed), turn on with their page key 1.5 s
#       after the turn (timed), and back; the clean decks turn a page every 400 ms (timed until
#       the new page shows, its picture included). Last, the folder still stuck, every deck asks
#       for one more page and the stuck decks press key 1; then the folder answers again, and the
#       bench times until every deck shows, pixel for pixel, what a run of the same presses
#       without the stuck folder shows (that run comes first, its figures printed beside).
#       "pinned" runs the program under taskset -c 0,1. Also the most `key loads` threads at
#       once. Targets: deck C's switches median <= 50 ms, worst <= 1 s ("five"); every clean
#       deck's switch and every page key within 1 s; each pressed look within 50 ms; every deck
#       as without the stuck folder within 8 s; key loads threads: the program's 4 (whatever the
#       processors) and the one keeping their time, and at most 4 let go per deck with stuck
#       pictures.
#       DECK_PAGES_PROGRAM=path measures that build instead.
#
#   bench/deck_pages.sh slow [OPEN_STAT_MS] [CALL_MS] [free|pinned]   (defaults 300, 120, free)
#       A folder that answers slowly but answers (sshfs, SMB or a cloud folder over a slow link):
#       corvanel_bench_slow_folder in front of the C library delays every call on the pictures'
#       folder. Deck A (AKP153E) has a plain page and pages of 14 pictures each (every key its
#       own PNG in that folder). With every open and stat there OPEN_STAT_MS: one turn from the
#       plain page to a page of pictures, timed until every key shows its picture; then 90 turns
#       in 20 s between the pages (of different pictures), timed from the last press until the
#       page it ends on is complete. Then, started again with every open, stat and read there
#       CALL_MS: a page shown, left and shown again (its pictures cached), and a second later
#       its key 1 held down, timed until its pressed look shows with its picture. After each,
#       the calls on the folder: in all and the most of one file, by call.
#       Targets: each page complete within 10 s of the press; the pressed look within 50 ms.
#       "pinned" runs the program under taskset -c 0,1 (a machine of two processors).
#       DECK_PAGES_PROGRAM=path measures that build instead.
#
#   bench/deck_pages.sh resumes [SECONDS]   (default 30)
#       logind (a stand-in on a private system bus) says the system has resumed once a second
#       while key 1 of the AKP153E (DECK_RESUME_KEY, say 0, which turns its page) is pressed
#       every 5 s: the pictures sent in each 5 s window,
#       whether the whole page was among them, and the program's CPU. Then 10 s of about 850
#       resumes a second, and 10 s of resumes as fast as the bus takes them: pictures and CPU per
#       window (target: at most one whole page a second).
#
#   bench/deck_pages.sh disk ["slow stopped start folder full"]   (default all five)
#       A slow, stopped or full disk under the program's own files (corvanel_bench_slow_sync in
#       front of the C library holds the syncs of the data and state folders' files, the
#       simulated decks' apart, or refuses their writes), two decks: A (AKP153E; key 0 turns to
#       its other profile, key 1 steps the brightness, key 3 turns the page) and B (N3; key 0
#       turns the page).
#       slow: deck A presses its profile and brightness keys by turns once a second (each after
#       the last showed) while deck B turns its page DECK_DISK_SWITCHES times (default 30), first
#       with nothing slow, then with every fsync 2 s slower: deck B's switch times, deck A's own
#       press times, then SIGTERM (time, exit code) and whether settings.json holds deck A's
#       last change. Targets: B median <= 50 ms, worst <= 250 ms; A median <= 50 ms; the file
#       holds the last change.
#       stopped: fsync never returns from 3 s after the start; a brightness press on deck A,
#       then deck B's page key 5 times and deck A's page key, each once the last showed or after
#       2 s: each time; then SIGTERM: time, exit code, whether every deck was left dark, the
#       log's lines from the signal on. Targets: each switch within 1 s; exit 0 within 5 s,
#       every deck dark, the log naming the save that didn't finish.
#       start: fsync never returns from the start, then every fsync 2 s slower from the start:
#       the time from the launch until each deck shows its first page and the tray icon is on
#       the bus, then SIGTERM. Targets (never returning): both decks within 5 s, SIGTERM ends
#       the program within 5 s.
#       folder: a picture folder in the data folder (corvanel_bench_stuck_open) stops answering
#       before the start: each deck's first page and the tray icon, timed from the launch, then
#       from when the folder answers again. Target: decks and tray within 5 s of the launch.
#       full: every write to a file of the data folder fails with ENOSPC from 3 s after the
#       start; deck A presses its brightness key, then its profile key (two settings saves
#       refused): the temporary files left in the data folder, before and after the quit.
#       Target: none.
#
# Without $DISPLAY the script starts a headless X server for the run (bench/headless_session.sh).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=bench/headless_session.sh
source "$root/bench/headless_session.sh"
mode="${1:-}"
case "$mode" in
  paging | turnover) seconds="${2:-15}" ;;
  costly) runs="${2:-9}" ;;
  large) seconds="${2:-30}" ;;
  switch | looks | quiet | photos)
    rounds="${2:-6}"
    [ "$mode" = looks ] && rounds="${2:-2}"
    [ "$mode" = photos ] && rounds="${2:-8}"
    quiet_seconds="${3:-15}"
    read -r -a photo_conditions <<<"${4:-warm quiet cold}"
    [ -n "${DECK_PAGES_OLD:-}" ] || { echo "deck_pages: $mode needs DECK_PAGES_OLD=<program>" >&2; exit 2; }
    ;;
  startup) starts="${2:-3}" ;;
  stuck)
    rounds="${2:-8}"
    scenarios="${3:-five twelve}"
    pinnings="${4:-free pinned}"
    ;;
  resumes) seconds="${2:-30}" ;;
  slow)
    open_stat_ms="${2:-300}"
    call_ms="${3:-120}"
    slow_pinning="${4:-free}"
    ;;
  disk)
    disk_runs="${2:-slow stopped start folder full}"
    disk_switches="${DECK_DISK_SWITCHES:-30}"
    ;;
  *) echo "usage: bench/deck_pages.sh paging|turnover|large|resumes [SECONDS] | costly [RUNS] | stuck [ROUNDS] [five|twelve] [free|pinned] | [DECK_PAGES_OLD=<program>] bench/deck_pages.sh startup [STARTS] | DECK_PAGES_OLD=<program> bench/deck_pages.sh switch|looks [ROUNDS] | DECK_PAGES_OLD=<program> bench/deck_pages.sh quiet [ROUNDS] [QUIET_SECONDS] | DECK_PAGES_OLD=<program> bench/deck_pages.sh photos [ROUNDS] [QUIET_SECONDS] [\"warm quiet cold\"] | bench/deck_pages.sh disk [\"slow stopped start folder full\"] | bench/deck_pages.sh slow [OPEN_STAT_MS] [CALL_MS] [free|pinned]" >&2; exit 2 ;;
esac

cmake --preset release >/dev/null
nice -n 10 cmake --build --preset release -j3 --target corvanel corvanel-svg corvanel_bench_deck_probe \
  corvanel_bench_stuck_open corvanel_bench_slow_sync corvanel_bench_slow_folder >/dev/null
program="${DECK_PAGES_PROGRAM:-$root/build/release/src/corvanel}"
probe="$root/build/release/bench/corvanel_bench_deck_probe"

work="$(mktemp -d /tmp/corvanel-pages-XXXXXX)"
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  headless_session_stop
  rm -rf "$work"
}
trap cleanup EXIT
headless_session_start "$work" deck_pages

deck_a=ajazz-akp153e-rev2
deck_b=mirabox-n3-v3
builtin_models=(ajazz-akp153e-rev2 mirabox-153-v1 mirabox-n3-v2 mirabox-n3-v3)

# page_json NAME KEY... : a page whose key 0 turns to the next page and whose keys 1, 2, ...
# are the KEYs (JSON objects).
page_json() {
  local name="$1" i=1 keys
  shift
  keys='"0": {"title": "Next", "color": "#303030", "action": {"type": "page", "to": "next"}}'
  for key in "$@"; do keys="$keys, \"$i\": $key"; i=$((i + 1)); done
  printf '{"name": "%s", "keys": {%s}}' "$name" "$keys"
}

# setup_home HOME PAGES_A PAGES_B : the data folder of one program, its two decks showing
# profiles of these pages (JSON arrays).
setup_home() {
  local home="$1"
  mkdir -p "$home/.config/Corvanel/profiles"
  printf '{"active": {"%s": "A", "%s": "B"}, "sleep_minutes": 0}\n' "$deck_a" "$deck_b" \
    >"$home/.config/Corvanel/settings.json"
  printf '{"name": "A", "device": "%s", "pages": %s}\n' "$deck_a" "$2" >"$home/.config/Corvanel/profiles/a.json"
  printf '{"name": "B", "device": "%s", "pages": %s}\n' "$deck_b" "$3" >"$home/.config/Corvanel/profiles/b.json"
}

# What the program is started under (say, taskset).
launch=()

# launch_program PROGRAM HOME [MODEL...] : starts the program with simulated decks of these models
# (default: decks A and B; a model named twice is two decks); sets $started_pid and
# $started_decks (their names).
launch_program() {
  local program="$1" home="$2" model
  shift 2
  [ "$#" -gt 0 ] || set -- "$deck_a" "$deck_b"
  local -A count=()
  started_decks=()
  for model in "$@"; do
    count[$model]=$((${count[$model]:-0} + 1))
    started_decks+=("$model-${count[$model]}")
  done
  local simulated
  simulated="$(IFS=,; echo "$*")"
  (
    export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_STATE_HOME="$home/.local/state" \
      XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" CORVANEL_SIMULATED_DECKS="$simulated"
    exec "${launch[@]}" "$program" --tray >"$home/output.txt" 2>&1
  ) &
  started_pid=$!
  pids+=("$started_pid")
}

# start PROGRAM HOME [MODEL...] : starts the program as `launch_program` does and waits until
# every deck has drawn and settled.
start() {
  local program="$1" home="$2" folder="$2/.local/state/Corvanel/simulated" ready deck
  launch_program "$@"
  for _ in $(seq 600); do
    ready=1
    for deck in "${started_decks[@]}"; do [ -S "$folder/$deck.sock" ] && [ -f "$folder/$deck.png" ] || ready=0; done
    [ "$ready" = 1 ] && break
    sleep 0.1
  done
  [ "$ready" = 1 ] || { echo "deck_pages: $program never drew its decks" >&2; cat "$home/output.txt" >&2; exit 1; }
  sleep 3
}

if [ "$mode" = disk ]; then
  shim="$root/build/release/bench/libcorvanel_bench_slow_sync.so"
  stuck_shim="$root/build/release/bench/libcorvanel_bench_stuck_open.so"
  # a_page NAME OTHER COLOUR : a page of deck A: key 0 shows profile OTHER, key 1 steps the
  # brightness, key 2 is plain COLOUR (each page and profile a colour of its own), key 3 turns
  # the page; then $extra_key_a, when set, as key 4.
  a_page() {
    printf '{"name": "%s", "keys": {"0": {"title": "Profile", "color": "#303030", "action": {"type": "profile", "name": "%s"}}, "1": {"title": "Bright", "color": "#303030", "action": {"type": "brightness"}}, "2": {"color": "%s"}, "3": {"title": "Next", "color": "#303030", "action": {"type": "page", "to": "next"}}%s}}' \
      "$1" "$2" "$3" "${extra_key_a:+, \"4\": $extra_key_a}"
  }
  # disk_home HOME : deck A shows profile A (pages One and Two), whose twin A2 differs in key
  # 2's colours; deck B shows profile B, two pages turned by key 0, whose keys 1 differ.
  disk_home() {
    local data="$1/.config/Corvanel"
    mkdir -p "$data/profiles"
    printf '{"active": {"%s": "A", "%s": "B"}, "sleep_minutes": 0}\n' "$deck_a" "$deck_b" >"$data/settings.json"
    printf '{"name": "A", "device": "%s", "pages": [%s, %s]}\n' "$deck_a" "$(a_page One A2 '#3060C0')" \
      "$(a_page Two A2 '#C06030')" >"$data/profiles/a.json"
    printf '{"name": "A2", "device": "%s", "pages": [%s, %s]}\n' "$deck_a" "$(a_page One A '#30C060')" \
      "$(a_page Two A '#C0C030')" >"$data/profiles/a2.json"
    printf '{"name": "B", "device": "%s", "pages": [%s, %s]}\n' "$deck_b" "$(page_json One '{"color": "#3060C0"}')" \
      "$(page_json Two '{"color": "#C06030"}')" >"$data/profiles/b.json"
  }
  extra_key_a=""
  # quit_timed HOME : SIGTERM to the started program; prints how long it took to end and its
  # exit code, then the log's lines from the signal on, which it keeps in $quit_log.
  quit_timed() {
    local log="$1/.local/state/Corvanel/logs/corvanel.log" size from state ended="" code=0
    size="$(stat -c %s "$log" 2>/dev/null || echo 0)"
    from="$(date +%s%N)"
    kill -TERM "$started_pid"
    for _ in $(seq 800); do
      state="$(awk '{print $3}' "/proc/$started_pid/stat" 2>/dev/null || true)"
      if [ -z "$state" ] || [ "$state" = Z ]; then
        ended="$(date +%s%N)"
        break
      fi
      sleep 0.05
    done
    if [ -z "$ended" ]; then
      kill -KILL "$started_pid" 2>/dev/null || true
      wait "$started_pid" 2>/dev/null || true
      echo "  SIGTERM: not ended within 40 s, killed (target: exit 0 within 5 s)"
    else
      wait "$started_pid" || code=$?
      echo "  SIGTERM: ended after $(((ended - from) / 1000000)) ms, exit code $code (target: exit 0 within 5 s)"
    fi
    quit_log="$(tail -c +$((size + 1)) "$log" 2>/dev/null || true)"
    if [ -n "$quit_log" ]; then sed 's/^/    log: /' <<<"$quit_log"; fi
  }
  # held HOME : the calls the shim held or refused, by call and file (in HOME).
  held() {
    local counted="none"
    if [ -s "$1/syncs.txt" ]; then
      counted="$(awk -v home="$1/" '{ if (index($4, home) == 1) $4 = substr($4, length(home) + 1); print $2, $3, $4 }' "$1/syncs.txt" | sort | uniq -c |
        awk '{printf "%s%s %s %s %s", (NR > 1 ? ", " : ""), $1, $2, $3, $4}')"
    fi
    echo "  calls the shim held or refused: $counted"
  }
  # settings_hold SETTINGS LEVEL PROFILE : whether the settings file holds deck A's last change
  # (the program's brightness, 60, when the file holds none).
  settings_hold() {
    python3 -c '
import json, sys
path, deck, level, profile = sys.argv[1:]
try:
    with open(path) as f:
        settings = json.load(f)
    brightness = settings.get("brightness", 60)
    shown = settings.get("active", {}).get(deck)
except Exception as e:
    print(f"  settings.json after the quit: unreadable ({e})")
    sys.exit(0)
verdict = "holds" if str(brightness) == level and shown == profile else "does not hold"
print(f"  settings.json after the quit: brightness {brightness}, deck A profile {shown}: "
      f"{verdict} the last change (brightness {level}, profile {profile})")
' "$1" "$deck_a" "$2" "$3"
  }
  for run in $disk_runs; do
    home="$work/disk-$run"
    folder="$home/.local/state/Corvanel/simulated"
    data="$home/.config/Corvanel"
    extra_key_a=""
    case "$run" in
      slow)
        echo "slow: deck A presses its profile and brightness keys by turns once a second while deck B turns its page $disk_switches times:"
        for how in reference slow; do
          home="$work/disk-slow-$how"
          folder="$home/.local/state/Corvanel/simulated"
          disk_home "$home"
          launch=()
          if [ "$how" = slow ]; then
            echo " every fsync of the program's files 2 s slower:"
            launch=(env LD_PRELOAD="$shim" SLOW_SYNC_DELAY_MS=2000 SLOW_SYNC_LOG="$home/syncs.txt")
          else
            echo " nothing slow:"
          fi
          start "$program" "$home"
          "$probe" disk-slow "$folder" "$disk_switches" "$home/expect.txt" | sed 's/^/  /'
          quit_timed "$home"
          read -r level profile <"$home/expect.txt" || { level=-; profile=-; }
          settings_hold "$home/.config/Corvanel/settings.json" "$level" "$profile"
          held "$home"
        done
        ;;
      stopped)
        echo "stopped: fsync of the program's files never returns from 3 s after the start; a brightness press on deck A, then deck B's page key 5 times and deck A's page key, each once the last showed or after 2 s:"
        disk_home "$home"
        launch=(env LD_PRELOAD="$shim" SLOW_SYNC_STOP=1 SLOW_SYNC_FROM_MS=3000 SLOW_SYNC_LOG="$home/syncs.txt")
        start "$program" "$home"
        "$probe" disk-presses "$folder" 2000 1000 a:1:light b:0:1 b:0:1 b:0:1 b:0:1 b:0:1 a:3:2 | sed 's/^/  /'
        quit_timed "$home"
        "$probe" dark "$folder" "$deck_a-1" "$deck_b-1" | sed 's/^/  /'
        if grep -q "settings.json" <<<"$quit_log"; then
          echo "  the log names settings.json after the signal"
        else
          echo "  the log doesn't name settings.json after the signal (target: the save that didn't finish named)"
        fi
        held "$home"
        ;;
      start)
        for how in stopped slow; do
          home="$work/disk-start-$how"
          folder="$home/.local/state/Corvanel/simulated"
          disk_home "$home"
          if [ "$how" = stopped ]; then
            echo "start: fsync of the program's files never returns from the start (target: both decks' first pages within 5 s, SIGTERM ends it within 5 s):"
            launch=(env LD_PRELOAD="$shim" SLOW_SYNC_STOP=1 SLOW_SYNC_LOG="$home/syncs.txt")
            wait_s=15
          else
            echo "start: every fsync of the program's files 2 s slower from the start:"
            launch=(env LD_PRELOAD="$shim" SLOW_SYNC_DELAY_MS=2000 SLOW_SYNC_LOG="$home/syncs.txt")
            wait_s=30
          fi
          from="$(date +%s%N)"
          launch_program "$program" "$home"
          "$probe" first-page "$folder" "$started_pid" "$from" "$wait_s" "$deck_a-1" "$deck_b-1" | sed 's/^/  /'
          quit_timed "$home"
          held "$home"
        done
        ;;
      folder)
        echo "folder: a picture folder in the data folder (key 4 of deck A shows a picture of it) stops answering before the start (target: decks and tray within 5 s):"
        "$probe" pngs "$data/pictures" 1 64
        extra_key_a="{\"icon\": \"$data/pictures/p0.png\", \"color\": \"#602030\"}"
        disk_home "$home"
        launch=(env LD_PRELOAD="$stuck_shim" CORVANEL_STUCK_OPEN="$data/pictures" CORVANEL_STUCK_RELEASE="$home/released")
        from="$(date +%s%N)"
        launch_program "$program" "$home"
        "$probe" first-page "$folder" "$started_pid" "$from" 10 "$deck_a-1" "$deck_b-1" | sed 's/^/  /'
        echo " then the folder answers again; since then:"
        from="$(date +%s%N)"
        touch "$home/released"
        "$probe" first-page "$folder" "$started_pid" "$from" 20 "$deck_a-1" "$deck_b-1" | sed 's/^/  /'
        quit_timed "$home"
        ;;
      full)
        echo "full: every write to a file of the data folder refused (ENOSPC) from 3 s after the start; deck A presses its brightness key, then its profile key (target: no *.tmp left):"
        disk_home "$home"
        launch=(env LD_PRELOAD="$shim" SLOW_SYNC_FULL=1 SLOW_SYNC_FROM_MS=3000 SLOW_SYNC_PATHS="$data"
          SLOW_SYNC_LOG="$home/syncs.txt")
        start "$program" "$home"
        "$probe" disk-presses "$folder" 2000 1000 a:1:light a:0:2 | sed 's/^/  /'
        sleep 2
        left="$(find "$data" -name '*.tmp' -printf '%P (%s bytes) ' 2>/dev/null || true)"
        echo "  temporary files left in the data folder: ${left:-none}"
        grep -h "Couldn't save" "$home/.local/state/Corvanel/logs/corvanel.log" 2>/dev/null | sed 's/^/    log: /' || true
        quit_timed "$home"
        left="$(find "$data" -name '*.tmp' -printf '%P (%s bytes) ' 2>/dev/null || true)"
        echo "  temporary files left in the data folder after the quit: ${left:-none}"
        held "$home"
        ;;
      *)
        echo "deck_pages: no disk run $run (slow, stopped, start, folder or full)" >&2
        exit 2
        ;;
    esac
  done
  exit 0
fi

if [ "$mode" = slow ]; then
  shim="$root/build/release/bench/libcorvanel_bench_slow_folder.so"
  slow_pages=8  # the plain page and seven of pictures
  "$probe" solid "$work/slow-made" $(((slow_pages - 1) * 14)) 64
  # slow_home HOME PAGES : deck A's profile of a plain page and PAGES - 1 pages of pictures in
  # HOME/slow; deck B's of two plain pages.
  slow_home() {
    local home="$1" pages="[$(page_json Plain '{"color": "#3060C0"}')" p k keys
    mkdir -p "$home/slow"
    for p in $(seq 1 $(($2 - 1))); do
      keys=()
      for k in $(seq 1 14); do
        cp "$work/slow-made/s$(((p - 1) * 14 + k - 1)).png" "$home/slow/p$p-k$k.png"
        keys+=("{\"icon\": \"$home/slow/p$p-k$k.png\"}")
      done
      pages="$pages, $(page_json "P$p" "${keys[@]}")"
    done
    setup_home "$home" "$pages]" "[$(page_json One '{"color": "#3060C0"}'), $(page_json Two '{"color": "#C06030"}')]"
  }
  # calls HOME FROM : the calls on the slow folder logged from line FROM on: in all and the most
  # of one file, by call.
  calls() {
    tail -n +"$2" "$1/calls.txt" 2>/dev/null | awk '
      { n[$2]++; f[$2 " " $3]++ }
      END {
        line = ""
        for (c in n) {
          most = 0
          for (k in f) { split(k, p, " "); if (p[1] == c && f[k] > most) most = f[k] }
          line = line (line == "" ? "" : ", ") n[c] " " c " (at most " most " of one file)"
        }
        print "  calls on the folder: " (line == "" ? "none" : line)
      }'
  }
  lines() { wc -l <"$1/calls.txt" 2>/dev/null || echo 0; }
  simulated=".local/state/Corvanel/simulated"
  pinned=()
  [ "$slow_pinning" = pinned ] && pinned=(taskset -c 0,1)

  home="$work/slow-a"
  slow_home "$home" "$slow_pages"
  echo "every open and stat in the pictures' folder $open_stat_ms ms ($slow_pinning):"
  launch=("${pinned[@]}" env LD_PRELOAD="$shim" CORVANEL_SLOW_FOLDER="$home/slow" CORVANEL_SLOW_OPEN_MS="$open_stat_ms"
    CORVANEL_SLOW_STAT_MS="$open_stat_ms" CORVANEL_SLOW_LOG="$home/calls.txt")
  start "$program" "$home"
  from=$(($(lines "$home") + 1))
  "$probe" slow "$home/$simulated" turn "$slow_pages" 0 1 0 | sed 's/^/  /'
  calls "$home" "$from"
  sleep 2
  from=$(($(lines "$home") + 1))
  "$probe" slow "$home/$simulated" turns "$slow_pages" 1 90 20000 | sed 's/^/  /'
  calls "$home" "$from"
  kill -TERM "$started_pid" 2>/dev/null || true
  wait "$started_pid" 2>/dev/null || true

  home="$work/slow-b"
  slow_home "$home" 2
  echo "every open, stat and read in the pictures' folder $call_ms ms ($slow_pinning):"
  launch=("${pinned[@]}" env LD_PRELOAD="$shim" CORVANEL_SLOW_FOLDER="$home/slow" CORVANEL_SLOW_OPEN_MS="$call_ms"
    CORVANEL_SLOW_STAT_MS="$call_ms" CORVANEL_SLOW_READ_MS="$call_ms" CORVANEL_SLOW_LOG="$home/calls.txt")
  start "$program" "$home"
  "$probe" slow "$home/$simulated" press 2 0 0 0 | sed 's/^/  /'
  calls "$home" 1
  exit 0
fi

if [ "$mode" = large ]; then
  models=("${builtin_models[@]}")
  "$probe" big "$work/pictures" $((${#models[@]} * 2)) 11585
  "$probe" pngs "$work/pictures" $((${#models[@]} * 4)) 2000
  home="$work/home"
  mkdir -p "$home/.config/Corvanel/profiles"
  active=""
  for m in "${!models[@]}"; do
    model="${models[$m]}"
    pages=""
    for p in 0 1; do
      n=$((m * 2 + p))
      pages="$pages${pages:+, }$(page_json "P$p" "{\"icon\": \"$work/pictures/b$n.png\"}" \
        '{"title": "Plain", "color": "#2050A0", "toggle": {"title": "On", "color": "#A02050"}}' \
        "{\"icon\": \"$work/pictures/p$((n * 2)).png\"}" "{\"icon\": \"$work/pictures/p$((n * 2 + 1)).png\"}")"
    done
    printf '{"name": "M%s", "device": "%s", "pages": [%s]}\n' "$m" "$model" "$pages" \
      >"$home/.config/Corvanel/profiles/m$m.json"
    active="$active${active:+, }\"$model\": \"M$m\""
  done
  printf '{"active": {%s}, "sleep_minutes": 0}\n' "$active" >"$home/.config/Corvanel/settings.json"
  start "$program" "$home" "${models[@]}" "${models[@]}"
  "$probe" pressing "$home/.local/state/Corvanel/simulated" "$started_pid" "$seconds" 200 "${started_decks[@]}"
  exit 0
fi

if [ "$mode" = stuck ]; then
  stuck="$work/stuck"
  # stuck_page NAME COUNT SUBFOLDERS FIRST : a page whose keys 1 to COUNT show PNGs of the stuck
  # folder, looks FIRST on, each in a subfolder of its own, or all in one with SUBFOLDERS "one".
  stuck_page() {
    local keys=() k folder made="$4"
    for k in $(seq 1 "$2"); do
      folder="$stuck/$1"
      [ "$3" = one ] || folder="$stuck/$1-$k"
      mkdir -p "$folder"
      cp "$work/made/p$made.png" "$folder/k$k.png"
      made=$((made + 1))
      keys+=("{\"icon\": \"$folder/k$k.png\", \"color\": \"#602030\"}")
    done
    page_json Stuck "${keys[@]}"
  }
  "$probe" pngs "$work/made" 22 64
  "$probe" pngs "$work/fine" 4 64
  # clean_pages [FIRST] : two pages whose keys 1 differ; with FIRST, keys 2 show pictures of a
  # folder that answers, looks FIRST and FIRST + 1.
  clean_pages() {
    local one=('{"color": "#3060C0"}') two=('{"color": "#C06030"}')
    if [ "$#" -gt 0 ]; then
      one+=("{\"icon\": \"$work/fine/p$1.png\", \"color\": \"#203040\"}")
      two+=("{\"icon\": \"$work/fine/p$(($1 + 1)).png\", \"color\": \"#203040\"}")
    fi
    echo "[$(page_json One "${one[@]}"), $(page_json Two "${two[@]}")]"
  }
  for scenario in $scenarios; do
    case "$scenario" in
      five)
        pages_a="[$(page_json Home), $(stuck_page a 5 own 0), $(page_json Last '{"color": "#30C060"}')]"
        pages_b="[$(page_json Home), $(stuck_page b 5 one 5), $(page_json Last '{"color": "#30C060"}')]"
        pages_c="$(clean_pages)"
        echo "five stuck pictures on each of decks A and B (A's each in a folder of its own, B's in one), deck C clean (colours alone):"
        ;;
      twelve)
        pages_a="[$(page_json Home), $(stuck_page twelve 12 own 10), $(page_json Last '{"color": "#30C060"}')]"
        pages_b="$(clean_pages 0)"
        pages_c="$(clean_pages 2)"
        echo "twelve stuck pictures on deck A, each in a folder of its own, decks B and C clean (colours and pictures that load):"
        ;;
      *) echo "deck_pages: no stuck scenario $scenario (five or twelve)" >&2; exit 2 ;;
    esac
    for run in reference $pinnings; do
      home="$work/$scenario-$run"
      setup_home "$home" "$pages_a" "$pages_b"
      printf '{"name": "c", "device": "mirabox-153-v1", "pages": %s}\n' "$pages_c" >"$home/.config/Corvanel/profiles/c.json"
      sed -i 's/}, "sleep_minutes"/, "mirabox-153-v1": "c"}, "sleep_minutes"/' "$home/.config/Corvanel/settings.json"
      folder="$home/.local/state/Corvanel/simulated"
      snapshot="$work/$scenario-snapshot"
      case "$run" in
        reference)
          echo "  without the stuck folder:"
          launch=()
          start "$program" "$home" "$deck_a" "$deck_b" mirabox-153-v1
          "$probe" stuck "$folder" "$started_pid" "$rounds" "$scenario" reference "$snapshot" | sed 's/^/    /'
          ;;
        free | pinned)
          echo "  with the stuck folder$([ "$run" = pinned ] && echo ", the program pinned to CPUs 0 and 1"):"
          launch=(env LD_PRELOAD="$root/build/release/bench/libcorvanel_bench_stuck_open.so" CORVANEL_STUCK_OPEN="$stuck/"
            CORVANEL_STUCK_RELEASE="$work/$scenario-$run-released")
          [ "$run" = pinned ] && launch+=(taskset -c "0,1")
          start "$program" "$home" "$deck_a" "$deck_b" mirabox-153-v1
          "$probe" stuck "$folder" "$started_pid" "$rounds" "$scenario" release "$work/$scenario-$run-released" "$snapshot" |
            sed 's/^/    /'
          ;;
        *) echo "deck_pages: no stuck run $run (free or pinned)" >&2; exit 2 ;;
      esac
      kill -KILL "$started_pid" 2>/dev/null || true
      wait "$started_pid" 2>/dev/null || true
    done
  done
  exit 0
fi

if [ "$mode" = paging ] || [ "$mode" = turnover ]; then
  if [ "$mode" = paging ]; then
    page_count=12
    "$probe" pngs "$work/pictures" 168 2000
  else
    page_count=43
    "$probe" pngs "$work/pictures" $((43 * 14)) 600 noise
  fi
  pages_a=""
  for p in $(seq 0 $((page_count - 1))); do
    keys=()
    for k in $(seq 0 13); do keys+=("{\"icon\": \"$work/pictures/p$((p * 14 + k)).png\"}"); done
    pages_a="$pages_a${pages_a:+, }$(page_json "P$p" "${keys[@]}")"
  done
  pages_b="$(page_json One '{"color": "#3060C0"}'), $(page_json Two '{"color": "#C06030"}')"
  setup_home "$work/home" "[$pages_a]" "[$pages_b]"
  start "$program" "$work/home"
  "$probe" paging "$work/home/.local/state/Corvanel/simulated" "$started_pid" "$seconds"
  exit 0
fi

# glyph_profiles HOME FIRST : deck A's profiles S0 to S11 in HOME, key 0 of each turning to the
# next, all 216 keys showing built-in glyphs from the FIRST-th on, each once; deck A shows S0.
glyph_profiles() {
  local home="$1" first="$2" p k n names
  mapfile -t names <"$root/src/render/icons/glyph_names.txt"
  n="$first"
  for p in $(seq 0 11); do
    keys="\"0\": {\"glyph\": \"${names[$((n % ${#names[@]}))]}\", \"color\": \"#203040\", \"action\": {\"type\": \"profile\", \"name\": \"S$((p + 1))\"}}"
    n=$((n + 1))
    for k in $(seq 1 17); do
      keys="$keys, \"$k\": {\"glyph\": \"${names[$((n % ${#names[@]}))]}\", \"color\": \"#402030\"}"
      n=$((n + 1))
    done
    printf '{"name": "S%d", "device": "%s", "pages": [{"name": "Glyphs", "keys": {%s}}]}\n' "$p" "$deck_a" "$keys" \
      >"$home/.config/Corvanel/profiles/s$p.json"
  done
  sed -i "s/\"$deck_a\": \"A\"/\"$deck_a\": \"S0\"/" "$home/.config/Corvanel/settings.json"
}

# summarise_looks RESULTS LABEL... : per label, the medians and worst of the lines "LABEL LOOK FIRST
# FINAL PICTURES WRITES WRONG" in RESULTS (a look of "-": none on that deck; a first of "-":
# never shown), and the keys that, once the deck rested, showed the wrong thing (what they
# showed before or no icon, or for photos not their photo).
summarise_looks() {
  local results="$1" label
  shift
  for label in "$@"; do
    awk -v b="$label" '
      $1 == b {
        if ($3 == "-") { missing++; next }
        if ($2 != "-") { l++; look[l] = $2 }
        n++; first[n] = $3; final[n] = $4; pictures[n] = $5; writes[n] = $6
        if ($7 > 0) { wrong += $7; wrong_switches++ }
      }
      function sort(a, k,   i, j, t) { for (i = 2; i <= k; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t } }
      END {
        if (n == 0) { print b ": no switch shown"; exit }
        sort(look, l); sort(first, n); sort(final, n); sort(pictures, n); sort(writes, n)
        m = int((n + 1) / 2)
        printf "%s: pressed look median %.1f ms, worst %.1f; new page median %.1f ms, worst %.1f; final median %.1f ms, worst %.1f; pictures per switch median %d, most %d; writes median %d, most %d; keys wrong at rest: %d (%d switches%s)\n",
          b, look[int((l + 1) / 2)], look[l], first[m], first[n], final[m], final[n], pictures[m], pictures[n],
          writes[m], writes[n], wrong, n,
          (missing ? ", " missing " not shown" : "") (wrong_switches ? ", " wrong_switches " with such keys" : "")
      }' "$results"
  done
}

# photo_targets RESULTS NEW OLD : the photos' targets, the medians of NEW's lines against OLD's.
photo_targets() {
  awk -v new="$2" -v old="$3" '
    function median(a, k,   i, j, t) {
      for (i = 2; i <= k; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
      return k ? (k % 2 ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2) : -1
    }
    function verdict(v, target) { return v <= target ? "met" : "NOT met" }
    $3 == "-" { next }
    $1 == new { if ($2 != "-") nl[++nls] = $2; nf[++nn] = $4; np[nn] = $5 }
    $1 == old { if ($2 != "-") ol[++ols] = $2; of[++on] = $4; op[on] = $5 }
    END {
      if (!nn || !on) { print "  targets: a build showed no switch"; exit }
      a = median(np, nn); b = median(op, on)
      printf "  pictures per switch: median %.1f against %.1f; target <= %.1f: %s\n", a, b, b + 2, verdict(a, b + 2)
      a = median(nf, nn); b = median(of, on)
      printf "  final picture: median %.1f ms against %.1f ms; target <= %.1f ms: %s\n", a, b, 1.15 * b + 5, verdict(a, 1.15 * b + 5)
      a = median(nl, nls); b = median(ol, ols)
      printf "  pressed look: median %.1f ms against %.1f ms; target <= %.1f ms: %s\n", a, b, 1.5 * b + 3, verdict(a, 1.5 * b + 3)
    }' "$1"
}

# plain_page NAME, photo_page NAME FOLDER : pages of deck A for photos, key 0 of each turning to
# the next page: a plain page (colours), and one whose keys 1 to 17 show the photos in FOLDER.
plain_page() {
  local keys='"0": {"title": "Photos", "color": "#303030", "action": {"type": "page", "to": "next"}}' k
  for k in $(seq 1 17); do keys="$keys, \"$k\": {\"color\": \"#2$((k % 10))3040\"}"; done
  printf '{"name": "%s", "keys": {%s}}' "$1" "$keys"
}
photo_page() {
  local keys='"0": {"title": "Plain", "color": "#305030", "action": {"type": "page", "to": "next"}}' k file
  for k in $(seq 1 17); do
    file="$2/k$((k - 1)).png"
    [ $(((k - 1) % 2)) -eq 1 ] && file="$2/k$((k - 1)).jpg"
    keys="$keys, \"$k\": {\"icon\": \"$file\"}"
  done
  printf '{"name": "%s", "keys": {%s}}' "$1" "$keys"
}

# photo_pages [COPIES] : deck A's pages for photos: Plain and Photos (the photos of
# $work/photos); with COPIES, Plain-0, then Plain-n and Photos-n for n = 1 to COPIES, each
# Photos-n of the photos linked into $work/photos-n, files no program has read before.
photo_pages() {
  local n pages
  if [ "${1:-0}" = 0 ]; then
    echo "[$(plain_page Plain), $(photo_page Photos "$work/photos")]"
    return
  fi
  pages="$(plain_page Plain-0)"
  for n in $(seq 1 "$1"); do
    mkdir -p "$work/photos-$n"
    ln -f "$work/photos"/k* "$work/photos-$n/"
    pages="$pages, $(plain_page "Plain-$n"), $(photo_page "Photos-$n" "$work/photos-$n")"
  done
  echo "[$pages]"
}

if [ "$mode" = looks ] || [ "$mode" = quiet ] || [ "$mode" = photos ]; then
  results="$work/results.txt"
  : >"$results"
  # photos: the program's CPU over each switch (its turn to the photos, if any, and the rest after), "LABEL MS".
  cpu="$work/cpu.txt"
  : >"$cpu"
  cpu_ticks() { sed 's/^.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }
  labels=()
  pairs=()
  conditions=("$mode")
  case "$mode" in
    looks) counts=(1) ;;
    quiet) read -r -a counts <<<"${DECK_PAGES_DECKS:-1 2 3}" ;;
    photos)
      read -r -a counts <<<"${DECK_PAGES_DECKS:-1 3}"
      conditions=("${photo_conditions[@]}")
      "$probe" photos "$work/photos" 17
      echo "photos: $(find "$work/photos" -name '*.png' -printf . | wc -c) PNG of $(stat -c %s "$work/photos/k0.png") bytes, $(find "$work/photos" -name '*.jpg' -printf . | wc -c) JPEG of $(stat -c %s "$work/photos/k1.jpg") bytes"
      ;;
  esac
  for count in "${counts[@]}"; do
    for condition in "${conditions[@]}"; do
      # looks: decks A and B, deck A watched; quiet and photos: COUNT of deck A, all watched.
      models=()
      [ "$mode" = looks ] || for _ in $(seq "$count"); do models+=("$deck_a"); done
      label_new=new
      label_old=old
      [ "$mode" = quiet ] && label_new="new-$count-decks" && label_old="old-$count-decks"
      [ "$mode" = photos ] && label_new="new-$count-decks-$condition" && label_old="old-$count-decks-$condition"
      labels+=("$label_new" "$label_old")
      pairs+=("$label_new $label_old")
      sessions="$rounds"
      switches=11
      [ "$mode" = looks ] || { sessions=1; switches="$rounds"; }
      for session in $(seq 1 "$sessions"); do
        for build in new old; do
          rm -rf "${work:?}/$build"
          if [ "$mode" = photos ]; then
            copies=0
            [ "$condition" = cold ] && copies="$switches"
            setup_home "$work/$build" "$(photo_pages "$copies")" "[$(page_json Home '{"color": "#3060C0"}')]"
          else
            setup_home "$work/$build" "[$(page_json Home)]" "[$(page_json Home '{"color": "#3060C0"}')]"
            glyph_profiles "$work/$build" 0
          fi
        done
        start "$program" "$work/new" "${models[@]}"
        new_pid=$started_pid
        start "$DECK_PAGES_OLD" "$work/old" "${models[@]}"
        old_pid=$started_pid
        # turn BUILD : key 0 of every deck of that build, not measured (photos: to the other page).
        turn() { "$probe" switch "$work/$1/.local/state/Corvanel/simulated" 1500 "${started_decks[@]}" >/dev/null; }
        probe_looks=looks
        if [ "$mode" = photos ]; then
          probe_looks=photo-looks
          # the photos shown once (cold: each switch's photos new to both programs)
          [ "$condition" = cold ] || for build in new old; do turn "$build"; done
        fi
        for switch in $(seq 1 "$switches"); do
          if [ "$condition" = quiet ]; then
            [ "$mode" = photos ] && for build in new old; do turn "$build"; done
            sleep "$quiet_seconds"
          fi
          if [ $(((session + switch) % 2)) -eq 0 ]; then order=(new old); else order=(old new); fi
          for build in "${order[@]}"; do
            label="$label_new"
            [ "$build" = old ] && label="$label_old"
            pid="$new_pid"
            [ "$build" = old ] && pid="$old_pid"
            ticks_before="$(cpu_ticks "$pid")"
            [ "$condition" = warm ] || [ "$condition" = cold ] && turn "$build"
            watched=("$deck_a-1")
            [ "$mode" = looks ] || watched=("${started_decks[@]}")
            "$probe" "$probe_looks" "$work/$build/.local/state/Corvanel/simulated" 1500 "${watched[@]}" |
              while read -r deck look first final pictures writes wrong; do
                echo "$label $look $first $final $pictures $writes $wrong"
                echo "$label switch $switch (${order[0]} first) $deck: $look $first $final $pictures $writes $wrong" >&2
              done >>"$results"
            [ "$mode" = photos ] &&
              echo "$label $(($(cpu_ticks "$pid") - ticks_before))" | awk -v hz="$(getconf CLK_TCK)" '{ print $1, $2 * 1000 / hz }' >>"$cpu"
          done
        done
        kill -KILL "$new_pid" "$old_pid" 2>/dev/null || true
        wait "$new_pid" "$old_pid" 2>/dev/null || true
        echo "$mode: $count deck(s), $condition, session $session of $sessions done" >&2
      done
    done
  done
  summarise_looks "$results" "${labels[@]}"
  if [ "$mode" = photos ]; then
    for pair in "${pairs[@]}"; do
      read -r label_new label_old <<<"$pair"
      echo "${label_new#new-} (this build against the program at DECK_PAGES_OLD):"
      photo_targets "$results" "$label_new" "$label_old"
      for label in "$label_new" "$label_old"; do
        awk -v l="$label" '$1 == l { print $2 }' "$cpu" | sort -n |
          awk -v l="$label" '{ v[NR] = $1 } END { if (NR) printf "  CPU per switch, %s: median %.0f ms, most %.0f (%d switches)\n", l, (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2), v[NR], NR }'
      done
    done
  fi
  exit 0
fi

if [ "$mode" = startup ]; then
  "$probe" pngs "$work/pictures" 17 2000
  keys=()
  for k in $(seq 0 16); do keys+=("{\"icon\": \"$work/pictures/p$k.png\"}"); done
  builds=(new)
  [ -n "${DECK_PAGES_OLD:-}" ] && builds+=(old)
  for s in $(seq 1 "$starts"); do
    for build in "${builds[@]}"; do
      rm -rf "${work:?}/$build"
      setup_home "$work/$build" "[$(page_json Slow "${keys[@]}")]" \
        "[$(page_json Glyphs '{"glyph": "anchor"}' '{"glyph": "bell"}' '{"glyph": "cloud"}' '{"glyph": "flag"}' '{"glyph": "heart"}')]"
      built="$program"
      [ "$build" = old ] && built="$DECK_PAGES_OLD"
      start "$built" "$work/$build"
      folder="$work/$build/.local/state/Corvanel/simulated"
      sleep 13  # the N3's first keep-alive after the start is in
      echo "$build, start $s:"
      "$probe" order "$folder" "$deck_b-1"
      "$probe" order "$folder" "$deck_a-1"
      kill -KILL "$started_pid" 2>/dev/null || true
      wait "$started_pid" 2>/dev/null || true
      # The starter profile on one deck of each built-in model.
      rm -rf "${work:?}/$build"
      mkdir -p "$work/$build/.config/Corvanel/profiles"
      printf '{"sleep_minutes": 0}\n' >"$work/$build/.config/Corvanel/settings.json"
      for model in "${builtin_models[@]}"; do
        sed "s/\"device\": \"$deck_a\"/\"device\": \"$model\"/" "$root/resources/profiles/starter.json" \
          >"$work/$build/.config/Corvanel/profiles/starter-$model.json"
      done
      start "$built" "$work/$build" "${builtin_models[@]}"
      sleep 13
      echo "$build, start $s, the starter profile:"
      for deck in "${started_decks[@]}"; do "$probe" order "$folder" "$deck"; done
      kill -KILL "$started_pid" 2>/dev/null || true
      wait "$started_pid" 2>/dev/null || true
    done
  done
  exit 0
fi

if [ "$mode" = resumes ]; then
  bus_log="$work/bus.txt"
  dbus-daemon --session --nofork --print-address=1 >"$bus_log" 2>/dev/null &
  pids+=($!)
  for _ in $(seq 50); do [ -s "$bus_log" ] && break; sleep 0.1; done
  bus="$(head -n 1 "$bus_log")"
  [ -n "$bus" ] || { echo "deck_pages: the private bus didn't start" >&2; exit 1; }
  setup_home "$work/home" \
    "[$(page_json Home '{"glyph": "anchor"}' '{"color": "#3060C0"}' '{"glyph": "bell"}' '{"glyph": "cloud"}'), $(page_json Two '{"glyph": "flag"}' '{"color": "#C06030"}')]" \
    "[$(page_json Home '{"color": "#3060C0"}')]"
  [ -n "${DECK_RESUME_GLYPHS:-}" ] && glyph_profiles "$work/home" 0
  export DBUS_SYSTEM_BUS_ADDRESS="$bus"
  start "$program" "$work/home"
  folder="$work/home/.local/state/Corvanel/simulated"
  key="${DECK_RESUME_KEY:-1}"
  echo "a resume a second, key $key pressed every 5 s:"
  "$probe" resumes "$folder" "$bus" "$started_pid" "$seconds" "$deck_a-1" 1000000 "$key"
  echo "a flood of resumes, about 850 a second:"
  "$probe" resumes "$folder" "$bus" "$started_pid" 10 "$deck_a-1" 1176 -1
  echo "a flood of resumes, one on another's heels:"
  "$probe" resumes "$folder" "$bus" "$started_pid" 10 "$deck_a-1" 0 -1
  exit 0
fi

if [ "$mode" = costly ]; then
  # Page 0 of each deck is plain; page r of deck A holds costly documents c<5r>..c<5r+4>, page
  # r of deck B icons s<5r>..s<5r+4>, none shown before.
  "$probe" costly-svgs "$work/costly" $(((runs + 1) * 5))
  "$probe" svgs "$work/svgs" $(((runs + 1) * 5))
  pages_a="$(page_json P0 '{"color": "#3060C0"}')"
  pages_b="$(page_json P0 '{"color": "#C06030"}')"
  for p in $(seq 1 "$runs"); do
    keys_a=()
    keys_b=()
    for k in $(seq 0 4); do
      keys_a+=("{\"icon\": \"$work/costly/c$((p * 5 + k)).svg\", \"color\": \"#203040\"}")
      keys_b+=("{\"icon\": \"$work/svgs/s$((p * 5 + k)).svg\", \"color\": \"#402010\"}")
    done
    pages_a="$pages_a, $(page_json "P$p" "${keys_a[@]}")"
    pages_b="$pages_b, $(page_json "P$p" "${keys_b[@]}")"
  done
  setup_home "$work/home" "[$pages_a]" "[$pages_b]"
  start "$program" "$work/home"
  "$probe" costly "$work/home/.local/state/Corvanel/simulated" "$runs"
  exit 0
fi

# switch: every switch turns to a page never shown, of documents never drawn.
switches=$((rounds * 4 + 2))
"$probe" svgs "$work/svgs" $(((switches + 1) * 19))
pages_a=""
pages_b=""
n=0
for p in $(seq 0 "$switches"); do
  keys=()
  for _ in $(seq 1 14); do keys+=("{\"icon\": \"$work/svgs/s$n.svg\", \"color\": \"#20$(printf %02x $((p % 200)))40\"}"); n=$((n + 1)); done
  pages_a="$pages_a${pages_a:+, }$(page_json "P$p" "${keys[@]}")"
  keys=()
  for _ in $(seq 1 5); do keys+=("{\"icon\": \"$work/svgs/s$n.svg\", \"color\": \"#40$(printf %02x $((p % 200)))20\"}"); n=$((n + 1)); done
  pages_b="$pages_b${pages_b:+, }$(page_json "P$p" "${keys[@]}")"
done
setup_home "$work/new" "[$pages_a]" "[$pages_b]"
setup_home "$work/old" "[$pages_a]" "[$pages_b]"
start "$program" "$work/new"
start "$DECK_PAGES_OLD" "$work/old"

results="$work/results.txt"
: >"$results"
# measure BUILD CONDITION DECKS... : one switch of that build's decks, appended to the results.
measure() {
  local build="$1" condition="$2" deck
  shift 2
  local names=()
  for deck in "$@"; do names+=("$deck-1"); done
  "$probe" switch "$work/$build/.local/state/Corvanel/simulated" 1500 "${names[@]}" |
    while read -r name first final; do echo "$build $condition $name $first $final"; done >>"$results"
}
order=(new old)
for round in $(seq 1 "$rounds"); do
  if [ $((round % 2)) -eq 0 ]; then order=(old new); else order=(new old); fi
  for decks in one two; do
    if [ "$decks" = one ]; then set -- "$deck_a"; else set -- "$deck_a" "$deck_b"; fi
    sleep 12  # every helper has ended
    for build in "${order[@]}"; do measure "$build" "cold-$decks" "$@"; done
    sleep 1
    for build in "${order[@]}"; do measure "$build" "warm-$decks" "$@"; done
  done
  echo "round $round of $rounds done" >&2
done

# Median and worst per build, condition and deck, first appearance and final picture.
for condition in cold-one warm-one cold-two warm-two; do
  for deck in "$deck_a-1" "$deck_b-1"; do
    for build in new old; do
      awk -v b="$build" -v c="$condition" -v d="$deck" '
        $1 == b && $2 == c && $3 == d {
          if ($4 == "-") { missing++; next }
          n++; first[n] = $4; final[n] = $5
        }
        function sort(a, k,   i, j, t) { for (i = 2; i <= k; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t } }
        END {
          if (n == 0) exit
          sort(first, n); sort(final, n)
          printf "%-8s %-20s %-4s first: median %6.1f ms, worst %6.1f ms; final: median %6.1f ms, worst %6.1f ms (%d switches%s)\n",
            c, d, b, first[int((n + 1) / 2)], first[n], final[int((n + 1) / 2)], final[n], n,
            missing ? ", " missing " never shown" : ""
        }' "$results"
    done
  done
done
