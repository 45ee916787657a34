#!/bin/sh
# Sets up, builds and runs the example IOC on the simulated camera.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh" build
cd "$top/iocBoot/iocAravis"
exec "$top/build/bin/kxioc" st.cmd
