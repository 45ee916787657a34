#!/bin/sh
# Installs the Debian packages the project builds, tests and runs with.
set -eu
PACKAGES="cmake g++ make pkg-config libglib2.0-dev libaravis-dev libusb-1.0-0-dev \
libgtest-dev libgmock-dev libbenchmark-dev libtiff-dev libpng-dev iproute2 util-linux \
aravis-tools clang-14 libclang-rt-14-dev"

missing=""
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages. Install them with:" >&2
  echo "  sudo apt-get install -y$missing" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends$missing
