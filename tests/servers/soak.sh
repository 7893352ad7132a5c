#!/bin/sh
# Soaks en under one web server, set up as the server tests set it up:
# 32 clients at once, 200 requests each, GETs and POSTs of up to 200 KB,
# and every response checked whole by the soak client. Bounded by count
# and by the client's deadline (SOAK_SECONDS, 120 by default), never by
# a rate, so that a slow machine takes longer but checks the same.
# nginx-fastcgi soaks en's FastCGI mode behind nginx's fastcgi_pass with
# keep-alive: there en is one process for the whole soak, which runs
# twice, and en's memory must not grow in the second round by more than
# a bounded cache may.
set -eu
usage() {
	echo "usage: soak.sh lighttpd|nginx|nginx-fastcgi EN SOAK" >&2
	exit 2
}
[ $# -eq 3 ] || usage
case $1 in lighttpd | nginx | nginx-fastcgi) ;; *) usage ;; esac
server=$1 en=$2 client_program=$3
SRV_LIB=$(dirname "$0")/../../servers
. "$SRV_LIB/lib.sh"
case $1 in
lighttpd) srv_need curl lighttpd ;;
nginx) srv_need curl nginx fcgiwrap spawn-fcgi ;;
nginx-fastcgi) SRV_NEED_GROUP=gateway srv_need curl nginx spawn-fcgi ;;
esac
srv_init
if [ "$server" = nginx-fastcgi ]; then
	. "$SRV_LIB/gateway.sh"
	GW_DIRECT=1
	gw_start nginx-fastcgi-keepalive "$en"
else
	srv_site "$en"
	"srv_$server"
fi
echo "soak: $server at $SRV_URL"
# The client runs in the background so that a stop of this script stops
# it too, at once, rather than after its deadline.
client=
tmp_trap '[ -z "$client" ] || kill "$client" 2>/dev/null; srv_cleanup'
soak() {
	"$client_program" -c 32 -n "$1" -t "${SOAK_SECONDS:-120}" "$SRV_URL" &
	client=$!
	status=0
	wait "$client" || status=$?
	client=
}
rss() {
	sed -n 's/^VmRSS:[^0-9]*\([0-9]*\) kB/\1/p' "/proc/$GW_PID/status"
}
status=0
if [ "$server" = nginx-fastcgi ]; then
	soak 200
	before=$(rss)
fi
[ "$status" -ne 0 ] || soak 200

if [ "$server" = nginx-fastcgi ]; then
	after=$(rss)
	echo "soak: en's resident memory: $before kB after 6400 requests, $after kB after 6400 more"
	srv_alive "$GW_PID" || { echo "soak: en is gone" >&2; status=1; }
	# en keeps a few freed buffers, up to a bound, which a second round
	# may fill further by a page or two; anything kept for each request
	# would add at least 16 bytes 6,400 times, 100 kB.
	[ "$after" -le $((before + 32)) ] || { echo "soak: en's memory grew" >&2; status=1; }
fi

# A server that answered every request may still have logged a failed one.
if srv_log_lines | grep -Ei '\[(error|crit|alert|emerg)\]|error:|failed'; then
	echo "soak: $server logged errors" >&2
	status=1
fi
exit "$status"
