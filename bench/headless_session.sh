# Sourced by the benchmark scripts that start the release program as a desktop session has
# it: without $DISPLAY, a headless X server (Xvfb) with a window manager (openbox); always a
# session bus of the program's own (dbus-daemon). Files go to the folder given.
#
#   headless_session_start FOLDER NAME   (NAME: the script's, for its messages)
#   headless_session_stop                (in the script's clean-up)
headless_xvfb=""
headless_manager=""
headless_bus=""

headless_session_start() {
  local folder="$1" name="$2"
  if [ -z "${DISPLAY:-}" ]; then
    Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$folder/display" 2>/dev/null &
    headless_xvfb=$!
    for _ in $(seq 100); do [ -s "$folder/display" ] && break; sleep 0.05; done
    [ -s "$folder/display" ] || { echo "$name: Xvfb didn't start" >&2; exit 1; }
    export DISPLAY=":$(cat "$folder/display")"
    if command -v openbox >/dev/null; then
      openbox >/dev/null 2>&1 &
      headless_manager=$!
    fi
  fi
  dbus-daemon --session --fork --print-address=3 --print-pid=4 3>"$folder/bus.address" 4>"$folder/bus.pid"
  headless_bus="$(cat "$folder/bus.pid")"
  export DBUS_SESSION_BUS_ADDRESS="$(cat "$folder/bus.address")"
}

headless_session_stop() {
  if [ -n "$headless_bus" ]; then kill "$headless_bus" 2>/dev/null || true; fi
  if [ -n "$headless_manager" ]; then kill "$headless_manager" 2>/dev/null || true; fi
  if [ -n "$headless_xvfb" ]; then kill "$headless_xvfb" 2>/dev/null || true; fi
}

# The icon's menu item labelled LABEL of process PID, as the notification area finds it:
# sets headless_menu_dest, headless_menu_path and headless_menu_id, or ends the script.
#
#   headless_menu_find PID LABEL NAME
#   headless_menu_click      (clicks the item found last)
headless_menu_find() {
  local pid="$1" label="$2" name="$3" item=""
  for _ in $(seq 100); do
    item="$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.ListNames | grep -o "org\.kde\.StatusNotifierItem-$pid-[0-9]*" | head -n 1 || true)"
    [ -n "$item" ] && break
    sleep 0.1
  done
  [ -n "$item" ] || { echo "$name: the program showed no icon on the bus" >&2; exit 1; }
  headless_menu_dest="$item"
  headless_menu_path="$(gdbus call --session --dest "$item" --object-path /StatusNotifierItem \
    --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem Menu | grep -o "/[A-Za-z0-9_/]*" | head -n 1)"
  headless_menu_id="$(gdbus call --session --dest "$item" --object-path "$headless_menu_path" \
    --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]' |
    grep -oP "\((\d+), \{[^{}]*'label': <'$label'>" | grep -oP "^\(\K\d+" || true)"
  [ -n "$headless_menu_id" ] || { echo "$name: the icon's menu has no \"$label\"" >&2; exit 1; }
}

headless_menu_click() {
  gdbus call --session --dest "$headless_menu_dest" --object-path "$headless_menu_path" \
    --method com.canonical.dbusmenu.Event -- "$headless_menu_id" clicked '<int32 0>' 0 >/dev/null
}
