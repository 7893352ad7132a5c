#!/bin/sh
# Makes (or finds ready) the root of the machine that the tests under
# systemd boot, so that it is made while the package builds.
set -eu
ROOT_LIB=$(dirname "$0")/..
. "$ROOT_LIB/root.sh"
. "$(dirname "$0")/machine.sh"
root_init "$@" || exit 77
machine_make
