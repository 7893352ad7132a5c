#!/bin/sh
# Runs a test under a running systemd: boots the machine of machine.sh,
# with MAIN as the program it runs once up and each FILE (or the files of
# each FOLDER) beside it in its /mnt/en, prints what MAIN printed, and
# fails where it fails.
# usage: boot.sh MAIN [FILE|FOLDER...]
set -eu
if [ $# -lt 1 ] || [ ! -f "$1" ]; then
	echo "usage: boot.sh MAIN [FILE|FOLDER...]" >&2
	exit 2
fi
ROOT_LIB=$(dirname "$0")/..
. "$ROOT_LIB/root.sh"
. "$(dirname "$0")/machine.sh"
command -v systemd-nspawn >/dev/null 2>&1 || {
	echo "skipped: systemd-nspawn is not installed (scripts/need package installs systemd-container)"
	exit 77
}
root_init "$@" || exit 77
tmp_trap 'machine_stop; root_cleanup'
# The machine's root, made by a run of its own where it is not ready.
sh "$(dirname "$0")/image.sh"
share=$ROOT_TMP/share
mkdir "$share"
cp "$1" "$share/main"
shift
for f in "$@"; do
	if [ -d "$f" ]; then cp "$f"/* "$share/"; else cp "$f" "$share/"; fi
done
status=0
machine_boot "$share" "${EN_MACHINE_LIMIT:-900}" || status=$?
exit "$status"
