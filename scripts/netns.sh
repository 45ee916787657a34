#!/bin/sh
# Runs a command in a private network namespace holding only loopback, so that
# GigE Vision discovery and simulated cameras never reach a real network.
set -eu
if [ "$(id -u)" -eq 0 ]; then
  exec unshare -n sh -c 'ip link set lo up && exec "$@"' netns "$@"
else
  exec unshare -r -n sh -c 'ip link set lo up && exec "$@"' netns "$@"
fi
