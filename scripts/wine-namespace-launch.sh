#!/bin/sh
# Starts a Windows program under Wine inside the network namespace this
# script runs in (for example through "ip netns exec NAME").
#
# Wine's sockets are created by the wineserver, so a program that talks to
# a wineserver started elsewhere has its sockets in that other namespace.
# This script gives the program a wineserver of its own, started here: in a
# mount namespace of its own it lays a throwaway overlay over the prefix,
# which makes the prefix a different directory to Wine (so no running
# wineserver serves it) and keeps every write out of the shared prefix.
# The overlay goes away with the last process of the mount namespace. The
# program keeps this script's process id, so a signal sent to it reaches Wine.
#
# Usage: wine-namespace-launch.sh WINE-LOADER PROGRAM [ARGUMENTS...]
# Needs WINEPREFIX, and LOGCOLLECTOR_WINE_SCRATCH naming an empty directory
# to mount the overlay's writable layer on.
set -eu
if [ "${1:-}" != --in-mount-namespace ]; then
  exec unshare --mount --propagation private "$0" --in-mount-namespace "$@"
fi
shift
scratch=${LOGCOLLECTOR_WINE_SCRATCH:?an empty directory for the overlay}
mount -t tmpfs -o size=256m,mode=0700 logcollector-wine "$scratch"
mkdir "$scratch/upper" "$scratch/work"
mount -t overlay logcollector-wine \
  -o "lowerdir=$WINEPREFIX,upperdir=$scratch/upper,workdir=$scratch/work" "$WINEPREFIX"
exec "$@"
