#!/bin/sh
# A set-up that is stopped while it cleans up must still clean up whole:
# a second TERM or Ctrl-C during the clean-up is the user's impatience,
# not a reason to leave servers running and the folder behind. The stand-
# in server ignores TERM, so that stopping it takes the 5 s until KILL.
set -eu
[ $# -eq 0 ] || { echo "usage: cleanup.sh" >&2; exit 2; }
lib=$(cd "$(dirname "$0")/../../servers" && pwd)
tmp=$(mktemp -d)
user=
trap '[ -z "$user" ] || kill -KILL "$user" 2>/dev/null || true; rm -rf "$tmp"' EXIT

# The user's script: a server, then nothing until it is stopped.
cat >"$tmp/user.sh" <<'USER'
set -eu
SRV_LIB=$1
. "$SRV_LIB/lib.sh"
srv_init
srv_spawn /dev/null sh -c 'trap "" TERM; while :; do sleep 1; done'
echo "$SRV_DIR $SRV_PID" >"$2.new"
mv "$2.new" "$2"
while :; do sleep 1; done
USER
sh "$tmp/user.sh" "$lib" "$tmp/started" &
user=$!
tries=0
until [ -f "$tmp/started" ]; do
	[ $tries -lt 100 ] || { echo "FAIL: the set-up did not start"; exit 1; }
	sleep 0.1
	tries=$((tries + 1))
done
read -r dir group <"$tmp/started"

kill -TERM "$user"
sleep 1
kill -TERM "$user" 2>/dev/null || true
kill -INT "$user" 2>/dev/null || true
wait "$user" || true
user=

# A killed process may linger a moment until its new parent reaps it.
alive() {
	for _stat in /proc/[0-9]*/stat; do
		read -r _line 2>/dev/null <"$_stat" || continue
		# shellcheck disable=SC2086
		set -- ${_line##*) }
		[ "$1" = Z ] || [ "$3" != "$group" ] || return 0
	done
	return 1
}
failed=0
if alive; then
	echo "FAIL: the server's processes are still running"
	kill -KILL "-$group" 2>/dev/null || true
	failed=1
fi
[ ! -e "$dir" ] || { echo "FAIL: $dir is left behind"; rm -rf "$dir"; failed=1; }
[ $failed -eq 0 ] && echo "ok: a second signal does not cut the clean-up short"
exit $failed
