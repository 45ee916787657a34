#!/bin/sh
# Installs the Debian packages the project builds, tests and runs with, then
# builds EPICS base once (scripts/setup-epics-base.sh; EPICS_BASE in the
# environment names a site's own installation instead).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
PACKAGES="cmake g++ make pkg-config libglib2.0-dev libaravis-dev libusb-1.0-0-dev \
libgtest-dev libgmock-dev libbenchmark-dev libtiff-dev libpng-dev iproute2 util-linux \
aravis-tools clang-14 libclang-rt-14-dev"
# kxview: Qt 6 widgets; its tests run it under Xvfb and take screenshots.
PACKAGES="$PACKAGES qt6-base-dev xvfb xauth imagemagick xdotool"
# The Channel Access tests' Python client: pyepics with numpy and PIL, run by
# Debian's own /usr/bin/python3.
PACKAGES="$PACKAGES python3-pyepics python3-numpy python3-pil"
# HDF5 frame files: the library, the compressors whose chunks it writes
# directly, the filter plugins readers decompress them with, and the readers
# the tests check the files with (h5dump, h5py with hdf5plugin).
PACKAGES="$PACKAGES libhdf5-dev liblz4-dev libblosc-dev libzstd-dev hdf5-filter-plugin \
hdf5-filter-plugin-blosc-serial hdf5-tools python3-h5py python3-hdf5plugin"
# EPICS base's build: perl for its tools, readline for the IOC shell's line
# editing, dpkg-dev to unpack the source package; not needed with EPICS_BASE.
if [ -z "${EPICS_BASE:-}" ]; then
  PACKAGES="$PACKAGES perl libreadline-dev dpkg-dev ca-certificates"
fi

missing=""
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages. Install them with:" >&2
    echo "  sudo apt-get install -y$missing" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends$missing
fi
"$top/scripts/setup-epics-base.sh"
