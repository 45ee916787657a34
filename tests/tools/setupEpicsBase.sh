#!/bin/sh
# scripts/setup-epics-base.sh decides before fetching anything: a site's EPICS_BASE
# is checked and used, a finished build is found and left as it is, a directory
# that is not its build is refused; a half-done build is started afresh. apt-get
# is a tripwire here, so nothing is fetched. Argument: the top of the tree, then
# the EPICS base installation the build uses.
set -eu
top=$1 base=$2
setup=$top/scripts/setup-epics-base.sh
fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
printf '#!/bin/sh\necho called >"%s/apt-called"\nexit 99\n' "$work" >"$work/bin/apt-get"
chmod +x "$work/bin/apt-get"

# run NAME [VAR=value...]: the script's status, output and whether apt-get ran.
run() {
  name=$1
  shift
  rm -f "$work/apt-called"
  status=0
  env -u EPICS_BASE -u KX_EPICS_PREFIX PATH="$work/bin:$PATH" "$@" sh "$setup" >"$work/out" 2>&1 || status=$?
}
quiet() {
  [ "$status" -eq 0 ] || fail "$name: status $status: $(cat "$work/out")"
  [ ! -s "$work/out" ] || fail "$name: said $(cat "$work/out")"
  [ ! -e "$work/apt-called" ] || fail "$name: fetched"
}

run "a site's installation" EPICS_BASE="$base"
quiet

mkdir "$work/empty"
run "not an installation" EPICS_BASE="$work/empty"
[ "$status" -eq 1 ] || fail "$name: status $status"
grep -qx "setup-epics-base: EPICS_BASE=$work/empty has no include/epicsVersion.h" "$work/out" ||
  fail "$name: said $(cat "$work/out")"
[ ! -e "$work/apt-called" ] || fail "$name: fetched"

mkdir "$work/built"
touch "$work/built/.kx-built"
run "a finished build" KX_EPICS_PREFIX="$work/built"
quiet

mkdir "$work/foreign"
touch "$work/foreign/mine"
run "someone else's directory" KX_EPICS_PREFIX="$work/foreign"
[ "$status" -eq 1 ] || fail "$name: status $status"
grep -q "setup-epics-base: $work/foreign exists and is not a build of this script" "$work/out" ||
  fail "$name: said $(cat "$work/out")"
[ ! -e "$work/apt-called" ] || fail "$name: fetched before refusing"
[ -e "$work/foreign/mine" ] || fail "$name: removed what was there"

mkdir "$work/half"
touch "$work/half/.kx-building"
run "a half-done build" KX_EPICS_PREFIX="$work/half"
[ -e "$work/apt-called" ] || fail "$name: did not start afresh: $(cat "$work/out")"
echo "setup-epics-base decisions: ok"
