#!/bin/sh
# Sets up, builds and runs the example IOC on the simulated camera. The frame
# files go to out/ at the top of the tree (set OUT to choose another directory).
# At a terminal the IOC then waits at its prompt; `exit` ends it.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${KX_BUILD_DIR:-build}
"$top/scripts/setup.sh"
"$top/scripts/build.sh" "$build"
OUT=${OUT:-$top/out}
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
export OUT
echo "Frame files of this run go to $OUT"
# Channel Access and pvAccess on loopback only, unless the environment says otherwise.
. "$top/scripts/epics-loopback.sh"
# Files older than this marker are from earlier runs.
marker=$(mktemp)
trap 'rm -f "$marker"' EXIT
status=0
(cd "$top/iocBoot/iocAravis" && "$top/$build/bin/kxioc" st.cmd) || status=$?
echo
echo "Frame files written by this run (any image viewer opens them):"
find "$OUT" -maxdepth 1 -type f -newer "$marker" \( -name '*.png' -o -name '*.tif' -o -name '*.tiff' \) \
  | sort | sed 's/^/  /'
exit $status
