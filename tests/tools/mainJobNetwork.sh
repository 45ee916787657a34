#!/bin/sh
# The main job's network settings: of the ten EPICS address variables, those the
# environment leaves unset are set to loopback and named in one line, the others
# are left as they are; an IOC started with the settings answers Channel Access
# clients on this machine. Arguments: the top of the tree, kxioc, base's caget.
set -eu
top=$1 kxioc=$2 caget=$3
fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The settings made under the given environment: "NAME=value" lines, and the note.
settle() {
  env -i PATH="$PATH" "$@" sh -c '. "$1/scripts/epics-loopback.sh" >"$2/note"; env' sh "$top" "$work" |
    grep '^EPICS_' | sort >"$work/env"
}
expect() { grep -qx "$1" "$work/env" || fail "$2: no $1 in: $(cat "$work/env")"; }
loopback() {
  for p in CA PVA; do
    expect "EPICS_${p}S_INTF_ADDR_LIST=127.0.0.1" "$1"
    expect "EPICS_${p}S_BEACON_ADDR_LIST=127.0.0.1" "$1"
    expect "EPICS_${p}S_AUTO_BEACON_ADDR_LIST=NO" "$1"
    expect "EPICS_${p}_ADDR_LIST=127.0.0.1" "$1"
    expect "EPICS_${p}_AUTO_ADDR_LIST=NO" "$1"
  done
}
all="EPICS_CAS_INTF_ADDR_LIST EPICS_CAS_BEACON_ADDR_LIST EPICS_CAS_AUTO_BEACON_ADDR_LIST EPICS_CA_ADDR_LIST
EPICS_CA_AUTO_ADDR_LIST EPICS_PVAS_INTF_ADDR_LIST EPICS_PVAS_BEACON_ADDR_LIST EPICS_PVAS_AUTO_BEACON_ADDR_LIST
EPICS_PVA_ADDR_LIST EPICS_PVA_AUTO_ADDR_LIST"

settle
loopback "nothing set"
[ "$(wc -l <"$work/note")" -eq 1 ] || fail "nothing set: not one line: $(cat "$work/note")"
grep -q '^EPICS serves loopback only (set by this script: ' "$work/note" || fail "note: $(cat "$work/note")"
for v in $all; do grep -q " $v[; ]" "$work/note" || fail "note does not name $v: $(cat "$work/note")"; done

# Set to something, even to nothing: left alone and not named.
settle EPICS_CA_ADDR_LIST=10.1.1.255 EPICS_CAS_BEACON_ADDR_LIST=
expect "EPICS_CA_ADDR_LIST=10.1.1.255" "some set"
expect "EPICS_CAS_BEACON_ADDR_LIST=" "some set"
expect "EPICS_CAS_INTF_ADDR_LIST=127.0.0.1" "some set"
expect "EPICS_PVA_ADDR_LIST=127.0.0.1" "some set"
grep -q "EPICS_CA_ADDR_LIST\|EPICS_CAS_BEACON_ADDR_LIST" "$work/note" && fail "names what was set: $(cat "$work/note")"

# The README's settings for serving a real network: nothing changed, nothing said.
settle EPICS_CAS_INTF_ADDR_LIST=0.0.0.0 EPICS_CAS_AUTO_BEACON_ADDR_LIST=YES EPICS_CAS_BEACON_ADDR_LIST= \
  EPICS_CA_AUTO_ADDR_LIST=YES EPICS_CA_ADDR_LIST= \
  EPICS_PVAS_INTF_ADDR_LIST=0.0.0.0 EPICS_PVAS_AUTO_BEACON_ADDR_LIST=YES EPICS_PVAS_BEACON_ADDR_LIST= \
  EPICS_PVA_AUTO_ADDR_LIST=YES EPICS_PVA_ADDR_LIST=
expect "EPICS_CAS_INTF_ADDR_LIST=0.0.0.0" "network"
expect "EPICS_CA_AUTO_ADDR_LIST=YES" "network"
expect "EPICS_PVA_ADDR_LIST=" "network"
[ ! -s "$work/note" ] || fail "network: said $(cat "$work/note")"

# An IOC with the loopback settings answers caget, itself with the same settings.
. "$top/scripts/epics-loopback.sh" >/dev/null
printf 'record(ao, "KXNET:VALUE") {\n    field(VAL, "42")\n}\n' >"$work/net.db"
mkfifo "$work/input"
"$kxioc" -q <"$work/input" >"$work/ioc.out" 2>&1 &
ioc=$!
exec 3>"$work/input"
printf 'dbLoadRecords("%s")\niocInit\n' "$work/net.db" >&3
got=""
for attempt in 1 2 3 4 5 6 7 8 9 10; do
  if got=$("$caget" -w 2 KXNET:VALUE 2>&1); then break; fi
  got=""
done
exec 3>&-
status=0
wait "$ioc" || status=$?
[ -n "$got" ] || fail "caget found no KXNET:VALUE; the IOC said: $(cat "$work/ioc.out")"
echo "$got" | grep -q '^KXNET:VALUE *42$' || fail "caget said: $got"
[ "$status" -eq 0 ] || fail "the IOC ended with status $status: $(cat "$work/ioc.out")"
echo "main job network settings: ok"
