#!/bin/sh
# Soaks en under one web server, set up as the server tests set it up:
# 32 clients at once, 200 requests each, GETs and POSTs of up to 200 KB,
# and every response checked whole by the soak client. Bounded by count
# and by the client's deadline (SOAK_SECONDS, 120 by default), never by
# a rate, so that a slow machine takes longer but checks the same.
set -eu
usage() {
	echo "usage: soak.sh lighttpd|nginx EN SOAK" >&2
	exit 2
}
[ $# -eq 3 ] || usage
case $1 in lighttpd | nginx) ;; *) usage ;; esac
SRV_LIB=$(dirname "$0")/../../servers
. "$SRV_LIB/lib.sh"
case $1 in
lighttpd) srv_need curl lighttpd ;;
nginx) srv_need curl nginx fcgiwrap spawn-fcgi ;;
esac
srv_init
srv_site "$2"
"srv_$1"
echo "soak: $1 at $SRV_URL"
# The client runs in the background so that a stop of this script stops
# it too, at once, rather than after its deadline.
client=
tmp_trap '[ -z "$client" ] || kill "$client" 2>/dev/null; srv_cleanup'
"$3" -c 32 -n 200 -t "${SOAK_SECONDS:-120}" "$SRV_URL" &
client=$!
status=0
wait "$client" || status=$?
client=

# A server that answered every request may still have logged a failed one.
if srv_log_lines | grep -Ei '\[(error|crit|alert|emerg)\]|error:|failed'; then
	echo "soak: $1 logged errors" >&2
	status=1
fi
exit "$status"
