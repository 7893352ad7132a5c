#!/bin/sh
# Makes (or finds ready) the Debian root that the install test and the
# guide's walk share, so that it is made while the package builds.
set -eu
ROOT_LIB=$(dirname "$0")/..
. "$ROOT_LIB/root.sh"
root_init "$@" || exit 77
# shellcheck disable=SC2086 # a list of names
root_base "$ROOT_SERVERS" bookworm $ROOT_SERVERS_PACKAGES
