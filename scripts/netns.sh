#!/bin/sh
# Runs a command in a private network namespace holding only loopback, so that
# GigE Vision discovery and simulated cameras never reach a real network.
#
# Channel Access and pvAccess there serve and search on loopback, for every IOC
# and client the command starts: pvAccess finds no interface of its own in such
# a namespace (its server would not start). Only variables the environment
# leaves unset are set.
set -eu
for protocol in CA PVA; do
  for setting in "S_INTF_ADDR_LIST=127.0.0.1" "S_BEACON_ADDR_LIST=127.0.0.1" "S_AUTO_BEACON_ADDR_LIST=NO" \
                 "_ADDR_LIST=127.0.0.1" "_AUTO_ADDR_LIST=NO"; do
    name=EPICS_${protocol}${setting%%=*}
    if eval "[ -z \"\${$name+set}\" ]"; then
      export "$name=${setting#*=}"
    fi
  done
done
if [ "$(id -u)" -eq 0 ]; then
  exec unshare -n sh -c 'ip link set lo up && exec "$@"' netns "$@"
else
  exec unshare -r -n sh -c 'ip link set lo up && exec "$@"' netns "$@"
fi
