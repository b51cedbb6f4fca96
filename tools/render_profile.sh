#!/bin/sh
# Draws every key of a profile for its deck model into PNG pictures to look at: one picture
# per key and one sheet per page.
#   tools/render_profile.sh [PROFILE.json] [OUTPUT_FOLDER]
# Without a profile it draws the starter profile (resources/profiles/starter.json, made for
# the AKP153-type deck); the output goes to build/key-pictures unless a folder is given.
# Uses the test build and DejaVu Sans.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
profile=${1:-"$root/resources/profiles/starter.json"}
out=${2:-"$root/build/key-pictures"}
cmake --build "$root/build/test" --target corvanel-render-profile >/dev/null
"$root/build/test/tools/corvanel-render-profile" "$profile" "$out" \
  --font /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
