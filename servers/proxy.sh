# Runs en's HTTP mode behind real reverse proxies, for the tests and
# scripts/serve. Source it after lib.sh and gateway.sh, once srv_init has
# run:
#
#   . "$SRV_LIB/gateway.sh"
#   . "$SRV_LIB/proxy.sh"
#   px_start SETUP EN [RECORDER] # one row of the table below
#   curl "$SRV_URL"              # http://SRV_HOST:SRV_PORT/cgi-bin/en
#
# Every set-up puts the recorder between the proxy and en, as the gateway
# ones do, unless GW_DIRECT is set (scripts/serve), where en runs under
# spawn-fcgi on the set-up's Unix socket: $GW_JOURNAL then holds every
# byte the proxy sent, and `$GW_RECORDER --decode http $GW_JOURNAL DIR`
# tells what each answer's body should have been.

# What each set-up runs, one a line: whether the proxy reaches en over
# loopback TCP or a Unix socket, whether it reuses its connections to en,
# and the PROXY protocol header it opens each of them with.
#	setup			server	  en on	reuses	PROXY header
px_table='
	nginx-proxy		nginx	  tcp	no	none
	nginx-proxy-keepalive	nginx	  tcp	yes	none
	nginx-proxy-unix	nginx	  unix	yes	none
	apache-proxy		apache2	  tcp	yes	none
	apache-proxy-reuse	apache2	  tcp	yes	none
	haproxy-http		haproxy	  tcp	yes	none
	haproxy-send-proxy	haproxy	  tcp	yes	v1
	haproxy-send-proxy-v2	haproxy	  tcp	yes	v2
	caddy-proxy		caddy	  tcp	yes	none
	lighttpd-proxy		lighttpd  tcp	no	none
	squid-accel		squid	  tcp	yes	none
	h2o-proxy		h2o	  tcp	yes	none
'

# px_row SETUP: sets GW_SETUP, GW_SERVER, PX_AT, GW_REUSE and PX_HEADER,
# or fails where the table has no such set-up.
px_row() {
	_row=$(printf '%s\n' "$px_table" | awk -v s="$1" '$1 == s')
	[ -n "$_row" ] || return 1
	# shellcheck disable=SC2086
	set -- $_row
	GW_SETUP=$1 GW_SERVER=$2 PX_AT=$3 GW_REUSE=$4 PX_HEADER=$5
	GW_PROTOCOL=http GW_STARTER=recorder
}

# For the tests: skips (exit 77) where the set-up's server is missing,
# and says which.
px_need() {
	SRV_NEED_GROUP=proxy
	srv_need curl "$GW_SERVER"
}

px_start() {
	px_row "$1" || srv_fail "no such set-up: $1"
	gw_prepare "$2" "${3:-}"
	if [ -n "${GW_DIRECT:-}" ]; then
		[ "$PX_AT" = unix ] || srv_fail "$1 reaches en over TCP, and spawn-fcgi is given a Unix socket"
		gw_spawn_fcgi "$GW_SOCKET"
	else
		[ "$PX_AT" = unix ] || GW_FRONT=tcp
		gw_recorder -- "$GW/en"
	fi
	# Where the proxy sends its requests: a Unix socket's path, or
	# IPv4:PORT.
	PX_BACK=${GW_FRONT#unix:}
	"px_$GW_SERVER"
}

# nginx with Debian's proxy_params: HTTP/1.0, nginx's own default, closes
# each connection to en after its answer; 1.1, through an upstream that
# keeps idle connections, with Connection emptied, does not.
px_nginx() {
	case $GW_SETUP in
	nginx-proxy)
		srv_nginx_start nginx-proxy.conf.in "PASS=http://$PX_BACK" VERSION=1.0 CONNECTION=close
		;;
	*)
		_server=$PX_BACK
		[ "$PX_AT" != unix ] || _server=unix:$PX_BACK
		srv_render "$SRV_LIB/nginx-upstream.conf.in" "$SRV_DIR/nginx-upstream.conf" \
			"PASS=$_server"
		srv_nginx_start nginx-proxy.conf.in PASS=http://en VERSION=1.1 CONNECTION=
		;;
	esac
}

# Apache's mod_proxy_http, as the gateway set-ups load mod_proxy_fcgi.
px_apache2() {
	gw_apache2
}

# HAProxy names the client in X-Forwarded-For, or opens each connection
# to en with a PROXY header that does.
px_haproxy() {
	case $GW_SETUP in
	haproxy-http) PX_FORWARDFOR="option forwardfor" PX_SEND= ;;
	haproxy-send-proxy) PX_FORWARDFOR='' PX_SEND=send-proxy ;;
	haproxy-send-proxy-v2) PX_FORWARDFOR='' PX_SEND=send-proxy-v2 ;;
	esac
	srv_start haproxy px_haproxy_spawn
}

px_haproxy_spawn() {
	srv_render "$SRV_LIB/haproxy-proxy.cfg.in" "$SRV_DIR/haproxy.cfg" "BACKEND=$PX_BACK" \
		"FORWARDFOR=$PX_FORWARDFOR" "SEND_PROXY=$PX_SEND"
	srv_spawn "$SRV_ERRORLOG" haproxy -db -f "$SRV_DIR/haproxy.cfg"
}

px_caddy() {
	mkdir -p "$SRV_DIR/caddy"
	srv_start caddy px_caddy_spawn
}

px_caddy_spawn() {
	srv_render "$SRV_LIB/Caddyfile-proxy.in" "$SRV_DIR/Caddyfile" "BACKEND=$PX_BACK"
	gw_caddy_run
}

px_lighttpd() {
	srv_lighttpd 'server.modules += ("mod_proxy")' \
		"proxy.server = (\"/cgi-bin/en\" => ((\"host\" => \"${PX_BACK%:*}\", \"port\" => ${PX_BACK##*:})))"
}

# Squid serves no files of its own: it is ready once it says it accepts
# connections, which it does only after listening.
px_squid() {
	srv_start squid px_squid_spawn px_squid_ready
}

px_squid_spawn() {
	srv_render "$SRV_LIB/squid.conf.in" "$SRV_DIR/squid.conf" \
		"EN_HOST=${PX_BACK%:*}" "EN_PORT=${PX_BACK##*:}"
	srv_spawn "$SRV_DIR/log/squid.log" squid -N -f "$SRV_DIR/squid.conf"
}

px_squid_ready() {
	_tries=0
	while srv_alive "$SRV_PID" && [ $_tries -lt 200 ]; do
		! grep -q 'Accepting .*HTTP Socket connections' "$SRV_ERRORLOG" 2>/dev/null || return 0
		sleep 0.05
		_tries=$((_tries + 1))
	done
	return 1
}

# Started as root, h2o hands its work to nobody: never root.
px_h2o() {
	PX_USER=
	! srv_as_root || PX_USER="user: nobody"
	srv_start h2o px_h2o_spawn
}

px_h2o_spawn() {
	srv_render "$SRV_LIB/h2o.conf.in" "$SRV_DIR/h2o.conf" "BACKEND=$PX_BACK" "USER=$PX_USER"
	srv_spawn "$SRV_DIR/log/h2o.log" h2o -c "$SRV_DIR/h2o.conf"
}
