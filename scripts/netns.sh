#!/bin/sh
# Runs a command in a private network namespace holding only loopback, so that
# GigE Vision discovery and simulated cameras never reach a real network.
#
# Channel Access and pvAccess there serve and search on loopback (the main
# job's defaults, for the variables the environment leaves unset), for every
# IOC and client the command starts: pvAccess finds no interface of its own in
# such a namespace, and its server would not start.
set -eu
. "$(cd "$(dirname "$0")" && pwd)/epics-loopback.sh" >/dev/null
if [ "$(id -u)" -eq 0 ]; then
  exec unshare -n sh -c 'ip link set lo up && exec "$@"' netns "$@"
else
  exec unshare -r -n sh -c 'ip link set lo up && exec "$@"' netns "$@"
fi
