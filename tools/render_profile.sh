#!/bin/sh
# Draws every key of a profile for the AKP153-type deck into PNG pictures to look at.
#   tools/render_profile.sh [PROFILE.json] [OUTPUT_FOLDER]
# Without a profile it draws tools/sample_profile.json; the output goes to
# build/key-pictures unless a folder is given. Uses the test build.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
profile=${1:-"$root/tools/sample_profile.json"}
out=${2:-"$root/build/key-pictures"}
cmake --build "$root/build/test" --target corvanel-render-profile >/dev/null
"$root/build/test/tools/corvanel-render-profile" "$profile" "$out" \
  --font /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
