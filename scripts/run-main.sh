#!/bin/bash
# Sets up, builds and runs the example IOC on the simulated camera, then shows
# the camera through Channel Access with base's caget. The frame files (PNG,
# TIFF, and the five frames as one HDF5 file) go to out/ at the top of the tree
# (set OUT to choose another directory). At a terminal the IOC then takes
# commands at an epics> prompt; `exit` or Ctrl-D ends it. Without one it ends
# after the caget.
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
# The file port never replaces a file, so the HDF5 stack of an earlier run
# goes first (frameSave replaces its PNG and TIFF files itself).
if [ -f "$OUT/ARV1_000.h5" ] && [ ! -L "$OUT/ARV1_000.h5" ]; then
  echo "Replacing the earlier run's $OUT/ARV1_000.h5"
  rm -f "$OUT/ARV1_000.h5"
fi
# Channel Access and pvAccess on loopback only, unless the environment says otherwise.
. "$top/scripts/epics-loopback.sh"
epics_bin=${EPICS_BASE:-${KX_EPICS_PREFIX:-/opt/kx/epics-base-7.0.3.1}}/bin/${EPICS_HOST_ARCH:-linux-x86_64}
export PATH="$epics_bin:$PATH"
P=${P:-KX:}
R=${R:-cam1:}
export P R

# Files older than this marker are from earlier runs.
work=$(mktemp -d)
marker="$work/marker"
touch "$marker"
repeater=""
ioc=""
cleanup() {
  [ -z "$ioc" ] || kill "$ioc" 2>/dev/null || true
  [ -z "$repeater" ] || kill "$repeater" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# One CA repeater for this run, started here with its output discarded (the
# IOC and caget would otherwise start one that keeps this run's output open);
# it stops with the script. One already running makes it end at once.
caRepeater </dev/null >/dev/null 2>&1 &
repeater=$!

# The IOC reads its commands from this script: first st.cmd, then a line whose
# echo says that st.cmd is done, then what is typed at the prompt.
mkfifo "$work/in"
(cd "$top/iocBoot/iocAravis" && { "$top/$build/bin/kxioc" <"$work/in" 2>&1; echo $? >"$work/status"; } \
  | tee "$work/log") &
ioc=$!
exec 3>"$work/in"
trap '' PIPE
done_line="# The camera through Channel Access:"
printf '< st.cmd\n%s\n' "$done_line" >&3
while ! grep -qxF "$done_line" "$work/log" && [ ! -e "$work/status" ]; do
  sleep 0.1
done
if [ ! -e "$work/status" ]; then
  caget "${P}${R}Manufacturer_RBV" "${P}${R}Model_RBV" "${P}${R}SizeX_RBV" "${P}${R}SizeY_RBV" \
    "${P}${R}PixelFormat_RBV" "${P}${R}AcquireTime_RBV" "${P}${R}ArrayCounter_RBV" \
    "${P}${R}DetectorState_RBV" "${P}image1:UniqueId_RBV" "${P}image1:ArraySize0_RBV" \
    "${P}image1:ArraySize1_RBV" || echo "caget could not read the records"
  if [ -t 0 ]; then
    echo "The IOC runs on: try caget, caput and camonitor on ${P}${R}... in another terminal, or IOC"
    echo "commands here (acquire ARV1 100, paramList ARV1, dbl, help); exit or Ctrl-D ends it."
    while [ ! -e "$work/status" ] && IFS= read -r -e -p "epics> " line; do
      history -s "$line"
      printf '%s\n' "$line" >&3 || break
      [ "$line" != exit ] || break
      # The IOC's answer before the next prompt.
      sleep 0.2
    done
  fi
  printf 'exit\n' >&3 || true
fi
exec 3>&-
wait "$ioc" || true
ioc=""
status=$(cat "$work/status" 2>/dev/null || echo 1)
echo
echo "Frame files written by this run (any image viewer opens the images, h5py, silx or"
echo "hdfview the HDF5 stack of the five frames):"
find "$OUT" -maxdepth 1 -type f -newer "$marker" \( -name '*.png' -o -name '*.tif' -o -name '*.tiff' \
  -o -name '*.h5' \) | sort | sed 's/^/  /'
exit $status
