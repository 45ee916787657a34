#!/bin/sh
# Builds EPICS base 7.0.3.1 from Debian's epics-base source package into a prefix
# outside the work tree (KX_EPICS_PREFIX, default /opt/kx/epics-base-7.0.3.1),
# once: a second run finds the finished build and does nothing. EPICS_BASE in
# the environment names an existing EPICS 7 installation instead, which is
# only checked. Needs make, perl, g++, libreadline-dev and dpkg-dev (setup.sh
# installs them) and, for the source, apt's network access.
set -eu
arch=${EPICS_HOST_ARCH:-linux-x86_64}
if [ -n "${EPICS_BASE:-}" ]; then
  for f in include/epicsVersion.h "lib/$arch/libCom.so" "bin/$arch/dbdExpand.pl" dbd/base.dbd; do
    [ -e "$EPICS_BASE/$f" ] || { echo "setup-epics-base: EPICS_BASE=$EPICS_BASE has no $f" >&2; exit 1; }
  done
  exit 0
fi
prefix=${KX_EPICS_PREFIX:-/opt/kx/epics-base-7.0.3.1}
stamp="$prefix/.kx-built"
[ -f "$stamp" ] && exit 0
# A build stopped half-way leaves its in-progress mark and no stamp; the next run
# starts it afresh. A directory that holds anything else is left alone, before
# anything is fetched.
if [ -d "$prefix" ] && [ -n "$(ls -A "$prefix")" ] && [ ! -f "$prefix/.kx-building" ]; then
  echo "setup-epics-base: $prefix exists and is not a build of this script; remove it or set KX_EPICS_PREFIX" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A private apt configuration: one deb-src line taken from the system's own Debian
# entry, its own lists directory; the system's configuration is not touched.
uri=$(sed -n 's/^URIs:[[:space:]]*\([^[:space:]]*\/debian\)\/\{0,1\}[[:space:]]*$/\1/p' \
  /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n 1)
[ -n "$uri" ] || uri=$(sed -n 's/^deb[[:space:]]\{1,\}\(\[[^]]*\][[:space:]]\{1,\}\)\{0,1\}\([^[:space:]]*\/debian\)\/\{0,1\}[[:space:]].*/\2/p' \
  /etc/apt/sources.list 2>/dev/null | head -n 1)
[ -n "$uri" ] || { echo "setup-epics-base: no Debian entry in the system's apt sources" >&2; exit 1; }
codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
echo "deb-src $uri $codename main" > "$work/sources.list"
mkdir -p "$work/lists/partial"
set -- -o "Dir::Etc::sourcelist=$work/sources.list" -o Dir::Etc::sourceparts=- \
  -o "Dir::State::Lists=$work/lists"
# Root downloads into the private directory itself (apt's sandbox user could not write there).
[ "$(id -u)" -ne 0 ] || set -- "$@" -o APT::Sandbox::User=root
echo "Fetching Debian's epics-base source package"
apt-get "$@" -qq update
(cd "$work" && apt-get "$@" -qq source --download-only epics-base)
tarball=$(ls "$work"/epics-base_*.orig.tar.* | head -n 1)
mkdir "$work/src"
tar -xf "$tarball" -C "$work/src" --strip-components=1

jobs=$(nproc)
echo "Building EPICS base into $prefix with make -j$jobs (a few minutes, once)"
rm -rf "$prefix"
mkdir -p "$prefix"
touch "$prefix/.kx-building"
start=$(date +%s)
if ! make -C "$work/src" -s -j"$jobs" INSTALL_LOCATION="$prefix" >"$work/build.log" 2>&1; then
  tail -n 40 "$work/build.log" >&2
  echo "setup-epics-base: the build failed (the last lines of its log are above)" >&2
  exit 1
fi
mv "$prefix/.kx-building" "$stamp"
echo "EPICS base built in $(( $(date +%s) - start )) s: $prefix"
