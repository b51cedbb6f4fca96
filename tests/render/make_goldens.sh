#!/bin/sh
# Remakes the golden key pictures in tests/render/golden from the program's own drawing.
# Look at every picture before committing: the golden test trusts them.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
cmake --build "$root/build/test" --target render_make_goldens
"$root/build/test/tests/render/render_make_goldens" "$root/tests/render/golden"
