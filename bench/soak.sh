#!/usr/bin/env bash
# A long run of the release program as a user runs it: its window on a headless X server
# with openbox, a private session bus with a stand-in notification area, a PulseAudio server
# with null outputs, two simulated decks and a temporary home. For the given minutes the
# decks are pressed and turned, the icon's menu is worked over D-Bus (brightness, profile,
# editor, deck sleep, update check) and profile files are rewritten under the program. At
# the start, every five minutes (every minute for runs of ten minutes or less) and at the
# end it prints the program's thread count, open descriptors and resident memory and
# whether it still runs; at the end, the exit code after SIGTERM and whether both decks
# went dark. Ends non-zero when the program stopped answering, died, leaked or didn't quit
# cleanly.
#
#   bench/soak.sh [MINUTES]     (default 30)
#
# The driver is the soak of the shipped-program tests (tests/app/shipped_program_test.cpp)
# in its "soak for N minutes" mode (CORVANEL_SOAK_MINUTES), pointed at the release program,
# so this builds that test from the test configuration as well.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
minutes="${1:-30}"
case "$minutes" in '' | *[!0-9]* | 0) echo "soak: MINUTES must be a whole number above 0" >&2; exit 2 ;; esac
jobs="$(nproc)"

cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs" --target corvanel >/dev/null
cmake --preset test >/dev/null
cmake --build --preset test -j "$jobs" --target shipped_program_test >/dev/null

echo "soak: the release program for $minutes minutes"
CORVANEL_PROGRAM_UNDER_TEST="$root/build/release/src/corvanel" CORVANEL_SOAK_MINUTES="$minutes" \
  "$root/build/test/tests/app/shipped_program_test" --gtest_filter='ShippedProgram.KeepsAnsweringThroughMinutesOfUse'
