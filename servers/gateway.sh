# Runs en's gateway mode (FastCGI, SCGI, uwsgi) under real web servers,
# and its HTTP mode behind real reverse proxies, for the tests and
# scripts/serve. Source it after lib.sh, once srv_init has run:
#
#   . "$SRV_LIB/gateway.sh"
#   gw_start SETUP EN [RECORDER] # one row of the table below
#   curl "$SRV_URL"              # http://SRV_HOST:SRV_PORT/cgi-bin/en
#
# The h2 rows speak HTTP/2 over cleartext to en, each with a front that
# takes HTTP/1.1 and h2c with prior knowledge (nginx's, gRPC's front, h2c
# alone). The ws rows pass WebSockets to en's HTTP mode, as each proxy's
# documentation says to; ws-direct has no proxy at all, the client
# reaching en through the recorder alone.
#
# Every set-up puts the recorder between the server and en, unless
# GW_DIRECT is set (for the soak, the benchmark and scripts/serve, where
# the server talks to en under spawn-fcgi itself, on the set-up's Unix
# socket, or, for a set-up that reaches en over TCP, to en under
# en-listen, $GW_EN_LISTEN, on a port of this machine's loopback):
# $GW_JOURNAL then holds every byte the server sent, and
# `$GW_RECORDER --decode $GW_PROTOCOL $GW_JOURNAL DIR` tells what each
# request should have shown, or each answer's body should have been.
# Where the server starts en itself, it starts the recorder in en's
# place, which starts en behind it.

# What each set-up runs, one a line: the protocol the server speaks to
# en, who starts en, whether the server reaches en over a Unix socket or
# loopback TCP, whether it reuses its connections to en, whether it asks
# en for FCGI_GET_VALUES, and the PROXY protocol header it opens each
# connection with.
#	setup			protocol server	  en started by		en on	reuses	values	PROXY
gw_table='
	nginx-fastcgi-params	fastcgi	nginx	  recorder		unix	no	no	none
	nginx-fastcgi-conf	fastcgi	nginx	  recorder		unix	no	no	none
	nginx-fastcgi-keepalive	fastcgi	nginx	  recorder		unix	yes	no	none
	nginx-scgi		scgi	nginx	  recorder		unix	no	no	none
	nginx-uwsgi		uwsgi	nginx	  recorder		unix	no	no	none
	apache-fcgi		fastcgi	apache2	  recorder		tcp	no	no	none
	apache-fcgi-reuse	fastcgi	apache2	  recorder		unix	yes	no	none
	apache-scgi		scgi	apache2	  recorder		unix	no	no	none
	apache-uwsgi		uwsgi	apache2	  recorder		unix	no	no	none
	apache-fcgid		fastcgi	apache2	  mod_fcgid		unix	no	no	none
	lighttpd-fastcgi-bin	fastcgi	lighttpd  lighttpd		unix	no	no	none
	lighttpd-fastcgi-socket	fastcgi	lighttpd  recorder		unix	no	no	none
	lighttpd-scgi		scgi	lighttpd  recorder		unix	no	no	none
	haproxy-fcgi		fastcgi	haproxy	  recorder		unix	yes	no	none
	haproxy-fcgi-mpxs	fastcgi	haproxy	  recorder		unix	yes	yes	none
	caddy-fastcgi		fastcgi	caddy	  recorder		unix	no	no	none
	uwsgi-http		uwsgi	uwsgi	  recorder		unix	no	no	none
	uwsgi-http-keepalive	uwsgi	uwsgi	  recorder		unix	no	no	none
	uwsgi-route-run		uwsgi	uwsgi	  recorder		unix	no	no	none
	spawn-fcgi		fastcgi	nginx	  spawn-fcgi		unix	yes	no	none
	socket-activate-fd0	fastcgi	nginx	  systemd-socket-activate unix	yes	no	none
	socket-activate-listen-fds fastcgi nginx  systemd-socket-activate unix	yes	no	none
	nginx-proxy		http	nginx	  recorder		tcp	no	no	none
	nginx-proxy-keepalive	http	nginx	  recorder		tcp	yes	no	none
	nginx-proxy-unix	http	nginx	  recorder		unix	yes	no	none
	apache-proxy		http	apache2	  recorder		tcp	yes	no	none
	apache-proxy-reuse	http	apache2	  recorder		tcp	yes	no	none
	haproxy-http		http	haproxy	  recorder		tcp	yes	no	none
	haproxy-send-proxy	http	haproxy	  recorder		tcp	yes	no	v1
	haproxy-send-proxy-v2	http	haproxy	  recorder		tcp	yes	no	v2
	caddy-proxy		http	caddy	  recorder		tcp	yes	no	none
	lighttpd-proxy		http	lighttpd  recorder		tcp	no	no	none
	squid-accel		http	squid	  recorder		tcp	yes	no	none
	h2o-proxy		http	h2o	  recorder		tcp	yes	no	none
	haproxy-h2		h2	haproxy	  recorder		tcp	yes	no	none
	haproxy-h2-send-proxy-v2 h2	haproxy	  recorder		tcp	yes	no	v2
	caddy-h2c		h2	caddy	  recorder		tcp	yes	no	none
	nghttpx-h2		h2	nghttpx	  recorder		tcp	yes	no	none
	apache-h2c		h2	apache2	  recorder		tcp	yes	no	none
	nginx-grpc		h2	nginx	  recorder		tcp	yes	no	none
	ws-direct		ws	none	  recorder		tcp	no	no	none
	nginx-ws		ws	nginx	  recorder		tcp	no	no	none
	apache-ws		ws	apache2	  recorder		tcp	no	no	none
	haproxy-ws		ws	haproxy	  recorder		tcp	no	no	none
	haproxy-ws-send-proxy-v2 ws	haproxy	  recorder		tcp	no	no	v2
	caddy-ws		ws	caddy	  recorder		tcp	no	no	none
	lighttpd-ws		ws	lighttpd  recorder		tcp	no	no	none
	h2o-ws			ws	h2o	  recorder		tcp	no	no	none
	varnish-ws-pipe		ws	varnishd  recorder		tcp	no	no	none
	trafficserver-ws	ws	traffic_server recorder		tcp	no	no	none
'

# gw_row SETUP: sets GW_SETUP, GW_PROTOCOL, GW_SERVER, GW_STARTER, GW_AT,
# GW_REUSE, GW_VALUES and GW_HEADER, or fails where the table has no such
# set-up.
gw_row() {
	_row=$(printf '%s\n' "$gw_table" | awk -v s="$1" '$1 == s')
	[ -n "$_row" ] || return 1
	# shellcheck disable=SC2086
	set -- $_row
	GW_SETUP=$1 GW_PROTOCOL=$2 GW_SERVER=$3 GW_STARTER=$4 GW_AT=$5 GW_REUSE=$6
	GW_VALUES=$7 GW_HEADER=$8
}

# For the tests: skips (exit 77) where the set-up's server, its module or
# the program that starts en is missing, and says which.
gw_need() {
	SRV_NEED_GROUP=gateway
	case $GW_PROTOCOL in http | h2 | ws) SRV_NEED_GROUP=proxy ;; esac
	case $GW_STARTER in
	recorder | mod_fcgid | lighttpd)
		[ "$GW_SERVER" = none ] || srv_need curl "$GW_SERVER" ;;
	*) srv_need curl "$GW_SERVER" "$GW_STARTER" ;;
	esac
	case $GW_SETUP in
	apache-fcgid) _module=/usr/lib/apache2/modules/mod_fcgid.so ;;
	apache-uwsgi) _module=/usr/lib/apache2/modules/mod_proxy_uwsgi.so ;;
	apache-h2c) _module=/usr/lib/apache2/modules/mod_proxy_http2.so ;;
	uwsgi-http*) _module=/usr/lib/uwsgi/plugins/http_plugin.so ;;
	uwsgi-route-run) _module=/usr/lib/uwsgi/plugins/router_uwsgi_plugin.so ;;
	*) return 0 ;;
	esac
	[ -f "$_module" ] || {
		echo "skipped: no $_module on this machine (scripts/need gateway installs it)"
		exit 77
	}
}

# gw_prepare EN [RECORDER]: the set-up's folder, with the site, en, the
# recorder unless GW_DIRECT is set, an empty journal, and en's socket
# path in $GW_SOCKET; $GW_FRONT, where the server reaches en, that socket.
gw_prepare() {
	GW=$SRV_DIR/gw
	mkdir -p "$GW"
	# The servers' own users start the recorder and write the journal.
	chmod 1777 "$GW"
	srv_docroot
	cp "$1" "$GW/en"
	chmod 755 "$GW/en"
	if [ -z "${GW_DIRECT:-}" ]; then
		cp "$2" "$GW/recorder"
		chmod 755 "$GW/recorder"
	fi
	GW_RECORDER=$GW/recorder
	GW_JOURNAL=$GW/journal
	: >"$GW_JOURNAL"
	chmod 666 "$GW_JOURNAL"
	GW_SOCKET=$GW/en.sock
	GW_FRONT=unix:$GW_SOCKET
}

# gw_check_start SETUP EN RECORDER: gw_start for a test of the set-up,
# with $out for what the test keeps and $failed for its verdict.
gw_check_start() {
	srv_init
	gw_start "$@"
	out=$SRV_DIR/out
	mkdir "$out"
	failed=0
}

# gw_decode PROTOCOL: what the recorder makes of the journal so far, in
# $out/decoded and $out/summary; false where it refuses the journal.
gw_decode() {
	rm -rf "$out/decoded"
	mkdir "$out/decoded"
	"$GW_RECORDER" --decode "$1" "$GW_JOURNAL" "$out/decoded" >"$out/summary"
}

gw_start() {
	gw_row "$1" || srv_fail "no such set-up: $1"
	gw_prepare "$2" "${3:-}"

	case $GW_STARTER in
	recorder)
		if [ -n "${GW_DIRECT:-}" ] && [ "$GW_AT" = tcp ]; then
			gw_en_listen
		elif [ -n "${GW_DIRECT:-}" ]; then
			gw_spawn_fcgi "$GW_SOCKET"
		else
			[ "$GW_AT" = unix ] || GW_FRONT=tcp
			gw_recorder -- "$GW/en"
		fi
		;;
	spawn-fcgi)
		gw_spawn_fcgi "$GW/daemon.sock"
		gw_recorder "unix:$GW/daemon.sock"
		;;
	systemd-socket-activate)
		_how=
		[ "$GW_SETUP" != socket-activate-fd0 ] || _how=--inetd
		srv_spawn "$SRV_DIR/log/socket-activate.log" systemd-socket-activate $_how \
			-l "$GW/daemon.sock" "$GW/en"
		gw_recorder "unix:$GW/daemon.sock"
		;;
	*)
		# The server starts the recorder in en's place, with its socket
		# on fd 0; the recorder starts en behind it.
		printf '#!/bin/sh\nexec %s %s - -- %s\n' "$GW_RECORDER" "$GW_JOURNAL" "$GW/en" \
			>"$SRV_ROOT/cgi-bin/en"
		chmod 755 "$SRV_ROOT/cgi-bin/en"
		;;
	esac
	# Where a proxy sends its requests: a Unix socket's path, or IPv4:PORT.
	GW_BACK=${GW_FRONT#unix:}
	"gw_$GW_SERVER"
}

# gw_spawn_fcgi SOCKET: en under spawn-fcgi, which makes the socket and
# then becomes en: $GW_PID is en's own process. Started as root, en runs
# as nobody.
gw_spawn_fcgi() {
	_as=
	! srv_as_root || _as="-u nobody -g nogroup"
	# shellcheck disable=SC2086
	srv_spawn "$SRV_DIR/log/spawn-fcgi.log" spawn-fcgi -n -s "$1" -M 0666 $_as -- "$GW/en"
	GW_PID=$SRV_PID
	srv_wait_socket "$1" spawn-fcgi
}

# en under en-listen, one copy, on a port of the loopback that may be
# taken by another program: then it tries another. As root, en-listen runs
# en as nobody.
gw_en_listen() {
	for _try in 1 2 3 4 5; do
		GW_FRONT=127.0.0.1:$(srv_random_port)
		: >"$SRV_DIR/log/en-listen.log"
		srv_spawn "$SRV_DIR/log/en-listen.log" "${GW_EN_LISTEN:?en-listen\'s path}" --workers 1 \
			--en "$GW/en" "$GW_FRONT"
		GW_PID=$SRV_PID
		_tries=0
		while srv_alive "$SRV_PID" && [ $_tries -lt 100 ]; do
			! curl -s --max-time 2 -o /dev/null "http://$GW_FRONT/" || return 0
			sleep 0.05
			_tries=$((_tries + 1))
		done
	done
	srv_log_lines >&2
	srv_fail "en-listen did not start on $GW_FRONT"
}

# gw_recorder BACK|-- PROGRAM: the recorder on $GW_FRONT, and waits until
# it listens; it logs to GW_RECORDER_LOG, by default recorder.log.
# On a port of this machine (GW_FRONT tcp), another program may hold the
# port it picks: then it tries another.
gw_recorder() {
	_tcp=
	[ "$GW_FRONT" != tcp ] || _tcp=1
	_log=$SRV_DIR/log/${GW_RECORDER_LOG:-recorder}.log
	for _try in 1 2 3 4 5; do
		[ -z "$_tcp" ] || GW_FRONT=127.0.0.1:$(srv_random_port)
		: >"$_log"
		srv_spawn "$_log" "$GW_RECORDER" "$GW_JOURNAL" "$GW_FRONT" "$@"
		_tries=0
		while srv_alive "$SRV_PID" && [ $_tries -lt 100 ]; do
			! grep -q '^recorder: listening' "$_log" || return 0
			sleep 0.05
			_tries=$((_tries + 1))
		done
		[ -n "$_tcp" ] || break
	done
	srv_log_lines >&2
	srv_fail "the recorder did not start on $GW_FRONT"
}

# nginx keeps its connections to en through an upstream; as a proxy, with
# Debian's proxy_params, it speaks HTTP/1.0, its own default, which closes
# each connection to en after its answer, and 1.1 to the upstream, with
# Connection emptied.
gw_nginx() {
	if [ "$GW_PROTOCOL" = h2 ]; then
		SRV_NGINX_USER=
		! srv_as_root || SRV_NGINX_USER="user nobody nogroup;"
		mkdir -p "$SRV_DIR/nginx"
		srv_start nginx gw_nginx_grpc_spawn gw_h2_ready
		return
	fi
	_pass=unix:$GW_SOCKET _keep=off
	[ "$GW_AT" = unix ] || _pass=$GW_FRONT
	if [ "$GW_REUSE" = yes ]; then
		srv_render "$SRV_LIB/nginx-upstream.conf.in" "$SRV_DIR/nginx-upstream.conf" \
			"PASS=$_pass"
		_pass=en _keep=on
	fi
	case $GW_SETUP in
	nginx-fastcgi-params) set -- nginx-fastcgi.conf.in PARAMS=fastcgi_params "KEEP=$_keep" ;;
	nginx-scgi | nginx-uwsgi) set -- nginx-scgi.conf.in "PROTOCOL=$GW_PROTOCOL" "KEEP=$_keep" ;;
	nginx-proxy) set -- nginx-proxy.conf.in VERSION=1.0 CONNECTION=close UPGRADE= ;;
	nginx-proxy-*) set -- nginx-proxy.conf.in VERSION=1.1 CONNECTION= UPGRADE= ;;
	# As nginx's documentation passes a WebSocket: 1.1, with the
	# client's Upgrade and a Connection that names it, which nginx drops
	# as hop-by-hop unless told.
	nginx-ws) set -- nginx-proxy.conf.in VERSION=1.1 CONNECTION=upgrade \
		'UPGRADE=proxy_set_header Upgrade $http_upgrade;' ;;
	*) set -- nginx-fastcgi.conf.in PARAMS=fastcgi.conf "KEEP=$_keep" ;;
	esac
	case $GW_PROTOCOL in http | ws) _pass=http://$_pass ;; esac
	srv_nginx_start "$@" "PASS=$_pass"
}

gw_nginx_grpc_spawn() {
	srv_render "$SRV_LIB/nginx-grpc.conf.in" "$SRV_DIR/nginx.conf" "USER=$SRV_NGINX_USER" \
		"BACKEND=$GW_BACK"
	srv_spawn "$SRV_DIR/log/nginx.log" nginx -p "$SRV_DIR/nginx" \
		-c "$SRV_DIR/nginx.conf" -e "$SRV_ERRORLOG" -g 'daemon off;'
}

# A front that takes HTTP/2 with prior knowledge alone is ready once it
# answers this run's ready.txt so.
gw_h2_ready() {
	_tries=0
	while [ $_tries -lt 100 ]; do
		srv_alive "$SRV_PID" || return 1
		_got=$(curl -s --http2-prior-knowledge --max-time 2 \
			"http://$SRV_ADDR:$SRV_PORT/ready.txt" || true)
		[ "$_got" != "$SRV_DIR" ] || return 0
		sleep 0.1
		_tries=$((_tries + 1))
	done
	return 1
}

# Apache with the event MPM, as Debian runs it; its apache.conf loads the
# module named as its CGI module, here mod_proxy or mod_fcgid, and takes
# the rest from the file it names apache-cgi-bin.conf: mod_proxy_fcgi,
# _scgi, _uwsgi or, as a proxy, _http.
gw_apache2() {
	_scheme=$GW_PROTOCOL
	[ "$_scheme" != fastcgi ] || _scheme=fcgi
	[ "$_scheme" != ws ] || _scheme=http
	case $GW_FRONT in
	unix:*) _back="$GW_FRONT|$_scheme://localhost/cgi-bin/en" ;;
	*) _back=$_scheme://$GW_FRONT/cgi-bin/en ;;
	esac
	# mod_proxy_http keeps its connections without being asked: its
	# enablereuse set-up is a row of its own.
	_reuse=
	case $GW_SETUP in *-reuse) _reuse=enablereuse=on ;; esac
	# mod_proxy_http tunnels a WebSocket itself, since 2.4.47, where told
	# to; mod_proxy_wstunnel is what older ones need.
	[ "$GW_PROTOCOL" != ws ] || _reuse=upgrade=websocket
	if [ "$GW_PROTOCOL" = h2 ]; then
		SRV_APACHE="MPM=event CGI=proxy"
		srv_render "$SRV_LIB/apache-h2c.conf.in" "$SRV_DIR/apache-cgi-bin.conf" \
			"BACKEND=h2c://$GW_FRONT/cgi-bin/en"
	elif [ "$GW_STARTER" = mod_fcgid ]; then
		SRV_APACHE="MPM=event CGI=fcgid"
		srv_render "$SRV_LIB/apache-fcgid.conf.in" "$SRV_DIR/apache-cgi-bin.conf"
	else
		SRV_APACHE="MPM=event CGI=proxy"
		srv_render "$SRV_LIB/apache-proxy.conf.in" "$SRV_DIR/apache-cgi-bin.conf" \
			"MODULE=$_scheme" "BACKEND=$_back" "REUSE=$_reuse"
	fi
	srv_start apache srv_apache_spawn
}

gw_lighttpd() {
	case $GW_PROTOCOL in http | ws)
		# mod_proxy passes an Upgrade on only where told to.
		_upgrade=
		[ "$GW_PROTOCOL" != ws ] || _upgrade='proxy.header = ("upgrade" => "enable")'
		srv_lighttpd 'server.modules += ("mod_proxy")' \
			"proxy.server = (\"/cgi-bin/en\" => ((\"host\" => \"${GW_BACK%:*}\", \"port\" => ${GW_BACK##*:})))" \
			"$_upgrade"
		return
		;;
	esac
	_module=$GW_PROTOCOL
	_where="\"socket\" => \"$GW_SOCKET\""
	if [ "$GW_STARTER" = lighttpd ]; then
		# lighttpd makes the socket and starts the recorder on it.
		_where="$_where, \"bin-path\" => \"$SRV_ROOT/cgi-bin/en\", \"max-procs\" => 1"
	fi
	srv_lighttpd "server.modules += (\"mod_$_module\")" \
		"$_module.server = (\"/cgi-bin/en\" => (($_where, \"check-local\" => \"disable\")))"
}

# HAProxy's FastCGI asks en whether it multiplexes where the table says
# so; as a proxy it names the client in X-Forwarded-For, or opens each
# connection to en with a PROXY header that does, and speaks HTTP/2 to en
# with proto h2.
gw_haproxy() {
	GW_OPTION="no option" GW_FORWARDFOR= GW_SEND=
	case $GW_SETUP in
	haproxy-fcgi-mpxs) GW_OPTION=option ;;
	haproxy-http) GW_FORWARDFOR="option forwardfor" ;;
	haproxy-send-proxy) GW_SEND=send-proxy ;;
	haproxy-send-proxy-v2 | haproxy-ws-send-proxy-v2) GW_SEND=send-proxy-v2 ;;
	haproxy-h2) GW_SEND="proto h2" ;;
	haproxy-h2-send-proxy-v2) GW_SEND="proto h2 send-proxy-v2" ;;
	esac
	srv_start haproxy gw_haproxy_spawn
}

gw_haproxy_spawn() {
	if [ "$GW_PROTOCOL" != fastcgi ]; then
		srv_render "$SRV_LIB/haproxy-proxy.cfg.in" "$SRV_DIR/haproxy.cfg" "BACKEND=$GW_BACK" \
			"FORWARDFOR=$GW_FORWARDFOR" "SERVER_OPTIONS=$GW_SEND"
	else
		srv_render "$SRV_LIB/haproxy.cfg.in" "$SRV_DIR/haproxy.cfg" "SOCKET=$GW_SOCKET" \
			"MPXS=$GW_OPTION" "GETVALUES=$GW_OPTION"
	fi
	srv_spawn "$SRV_ERRORLOG" haproxy -db -f "$SRV_DIR/haproxy.cfg"
}

gw_caddy() {
	mkdir -p "$SRV_DIR/caddy"
	srv_start caddy gw_caddy_spawn
}

gw_caddy_spawn() {
	if [ "$GW_PROTOCOL" = h2 ]; then
		srv_render "$SRV_LIB/Caddyfile-h2c.in" "$SRV_DIR/Caddyfile" "BACKEND=$GW_BACK"
	elif [ "$GW_PROTOCOL" = http ] || [ "$GW_PROTOCOL" = ws ]; then
		srv_render "$SRV_LIB/Caddyfile-proxy.in" "$SRV_DIR/Caddyfile" "BACKEND=$GW_BACK"
	else
		srv_render "$SRV_LIB/Caddyfile.in" "$SRV_DIR/Caddyfile" "SOCKET=$GW_SOCKET"
	fi
	# Caddy keeps its state under HOME and the XDG folders: this run's own.
	srv_spawn "$SRV_ERRORLOG" env HOME="$SRV_DIR/caddy" XDG_DATA_HOME="$SRV_DIR/caddy" \
		XDG_CONFIG_HOME="$SRV_DIR/caddy" caddy run --adapter caddyfile \
		--config "$SRV_DIR/Caddyfile"
}

# uWSGI as a router in front of en: its http router, or a worker whose
# internal routing hands every request on. It has no file of its own to
# serve, so it is ready once it says it has bound its port, which it
# does only after listening.
gw_uwsgi() {
	srv_start uwsgi gw_uwsgi_spawn gw_uwsgi_ready
}

gw_uwsgi_spawn() {
	_at=$SRV_ADDR:$SRV_PORT
	case $GW_SETUP in
	# The modifier1 of uWSGI's CGI plugin, which a router set up for it
	# sends; the others send 0.
	uwsgi-http) set -- --need-plugin http --http "$_at" --http-to "$GW_SOCKET" \
		--http-modifier1 9 ;;
	# Kept alive, it holds the client until its timeout runs out where it
	# cannot find the end of an answer's head: 10 s rather than 60, so that
	# every request of a test can fail within the test's time.
	uwsgi-http-keepalive) set -- --need-plugin http --http "$_at" --http-to "$GW_SOCKET" \
		--http-keepalive --http-timeout 10 ;;
	uwsgi-route-run) set -- --need-plugin router_uwsgi --http-socket "$_at" \
		--route-run "uwsgi:$GW_SOCKET,0,0" ;;
	esac
	! srv_as_root || set -- "$@" --uid nobody --gid nogroup
	# Its master reloads on TERM unless told to die, where srv_stop wants
	# it gone.
	srv_spawn "$SRV_ERRORLOG" uwsgi --master --die-on-term "$@"
}

gw_uwsgi_ready() {
	_tries=0
	while srv_alive "$SRV_PID" && [ $_tries -lt 100 ]; do
		! grep -qF " $SRV_ADDR:$SRV_PORT fd " "$SRV_ERRORLOG" || return 0
		sleep 0.05
		_tries=$((_tries + 1))
	done
	return 1
}

# Squid serves no files of its own: it is ready once it says it accepts
# connections, which it does only after listening.
gw_squid() {
	srv_start squid gw_squid_spawn gw_squid_ready
}

gw_squid_spawn() {
	srv_render "$SRV_LIB/squid.conf.in" "$SRV_DIR/squid.conf" \
		"EN_HOST=${GW_BACK%:*}" "EN_PORT=${GW_BACK##*:}"
	srv_spawn "$SRV_DIR/log/squid.log" squid -N -f "$SRV_DIR/squid.conf"
}

gw_squid_ready() {
	gw_log_says 'Accepting .*HTTP Socket connections' 200
}

# gw_log_says PATTERN TRIES: waits until the server's error log has a line
# that matches, while the server started last lives, 50 ms a try.
gw_log_says() {
	_tries=0
	while srv_alive "$SRV_PID" && [ $_tries -lt "$2" ]; do
		! grep -q "$1" "$SRV_ERRORLOG" 2>/dev/null || return 0
		sleep 0.05
		_tries=$((_tries + 1))
	done
	return 1
}

# Started as root, h2o hands its work to nobody: never root.
gw_h2o() {
	GW_USER=
	! srv_as_root || GW_USER="user: nobody"
	srv_start h2o gw_h2o_spawn
}

gw_h2o_spawn() {
	# h2o refuses an Upgrade unless told to pass WebSockets.
	_websocket=OFF
	[ "$GW_PROTOCOL" != ws ] || _websocket=ON
	srv_render "$SRV_LIB/h2o.conf.in" "$SRV_DIR/h2o.conf" "BACKEND=$GW_BACK" "USER=$GW_USER" \
		"WEBSOCKET=$_websocket"
	srv_spawn "$SRV_DIR/log/h2o.log" h2o -c "$SRV_DIR/h2o.conf"
}

# gw_client_recorder: for the WebSocket set-ups, where a proxy stands
# between the client and en, a recorder in front of the proxy too, on
# GW_ASKED_AS, a port chosen before the proxy started (Traffic Server maps
# requests by the Host the client names): it keeps the client's own bytes
# in $GW_CLIENT_JOURNAL, and $GW_CLIENT_URL is $SRV_URL through it. With no
# proxy, they are en's journal and $SRV_URL.
gw_client_recorder() {
	GW_CLIENT_URL=$SRV_URL GW_CLIENT_JOURNAL=$GW_JOURNAL
	[ "$GW_SERVER" != none ] || return 0
	_proxy=${SRV_URL#http://}
	_proxy=${_proxy%%/*}
	_journal=$GW_JOURNAL _front=$GW_FRONT
	GW_JOURNAL=$SRV_DIR/client-journal GW_FRONT=$GW_ASKED_AS GW_RECORDER_LOG=client-recorder
	gw_recorder "$_proxy"
	GW_CLIENT_URL=http://$GW_FRONT${SRV_URL#http://"$_proxy"}
	GW_CLIENT_JOURNAL=$GW_JOURNAL GW_JOURNAL=$_journal GW_FRONT=$_front
	unset GW_RECORDER_LOG
}

# gw_ws_first FILE: the type en's first message must have, FILE the
# handshake as it reached en: text where it is UTF-8, a PROXY header
# first; a version 2 header is, where its addresses' and ports' bytes
# happen to be.
gw_ws_first() {
	if iconv -f UTF-8 -t UTF-8 "$1" >/dev/null 2>&1; then echo text; else echo binary; fi
}

# Varnish, in the foreground, with a working folder of its own and a
# small store; started as root, it drops to Debian's varnish users.
gw_varnishd() {
	srv_start varnish gw_varnish_spawn
}

gw_varnish_spawn() {
	mkdir -p "$SRV_DIR/varnish"
	srv_render "$SRV_LIB/varnish-ws.vcl.in" "$SRV_DIR/varnish.vcl" \
		"EN_HOST=${GW_BACK%:*}" "EN_PORT=${GW_BACK##*:}"
	srv_spawn "$SRV_ERRORLOG" varnishd -F -a "$SRV_ADDR:$SRV_PORT" -f "$SRV_DIR/varnish.vcl" \
		-n "$SRV_DIR/varnish" -s malloc,16m -T none
}

# Traffic Server in a sandbox of its own: its runroot names this run's
# folders for its configuration, cache, logs and sockets, the rest
# Debian's. It serves no files of its own, so it is ready once it
# answers as itself. Started as root, it drops to Debian's trafficserver
# user. It maps requests by the host and port in Host: its own, or
# GW_ASKED_AS where a relay in front of it keeps the client's Host.
gw_traffic_server() {
	srv_start trafficserver gw_traffic_server_spawn gw_traffic_server_ready
}

gw_traffic_server_spawn() {
	_ats=$SRV_DIR/trafficserver
	rm -rf "$_ats"
	mkdir -p "$_ats/etc" "$_ats/cache" "$_ats/log" "$_ats/run"
	cp /etc/trafficserver/*.config /etc/trafficserver/*.yaml "$_ats/etc/"
	_user='#-1'
	if srv_as_root; then
		_user=trafficserver
		chown -R trafficserver "$_ats"
	fi
	srv_render "$SRV_LIB/trafficserver-records.config.in" "$_ats/etc/records.config" "USER=$_user"
	srv_render "$SRV_LIB/trafficserver-remap.config.in" "$_ats/etc/remap.config" "BACKEND=$GW_BACK" \
		"ASKED=${GW_ASKED_AS:-$SRV_ADDR:$SRV_PORT}"
	echo "$_ats/cache 16M" >"$_ats/etc/storage.config"
	printf '%s\n' "prefix: $_ats" "exec_prefix: /usr" "bindir: /usr/bin" "sbindir: /usr/sbin" \
		"sysconfdir: $_ats/etc" "datadir: $_ats/cache" "includedir: /usr/include" \
		"libdir: /usr/lib/trafficserver" "libexecdir: /usr/lib/trafficserver/modules" \
		"localstatedir: $_ats/run" "runtimedir: $_ats/run" "logdir: $_ats/log" \
		"cachedir: $_ats/cache" >"$_ats/runroot.yaml"
	srv_spawn "$SRV_ERRORLOG" traffic_server --run-root="$_ats/runroot.yaml"
}

gw_traffic_server_ready() {
	_tries=0
	while srv_alive "$SRV_PID" && [ $_tries -lt 100 ]; do
		! curl -sI --max-time 2 "http://$SRV_ADDR:$SRV_PORT/" | grep -qi '^server: ATS' || return 0
		sleep 0.1
		_tries=$((_tries + 1))
	done
	return 1
}

# No proxy: the client reaches en through the recorder alone.
gw_none() {
	SRV_URL=http://$GW_FRONT/cgi-bin/en
}

# nghttpx serves no files of its own: it is ready once it says it
# listens. Started as root, it drops to nobody.
gw_nghttpx() {
	GW_USER=
	! srv_as_root || GW_USER=user=nobody
	srv_start nghttpx gw_nghttpx_spawn gw_nghttpx_ready
}

gw_nghttpx_spawn() {
	srv_render "$SRV_LIB/nghttpx.conf.in" "$SRV_DIR/nghttpx.conf" "EN_HOST=${GW_BACK%:*}" \
		"EN_PORT=${GW_BACK##*:}" "USER=$GW_USER"
	: >"$SRV_ERRORLOG"
	srv_spawn "$SRV_DIR/log/nghttpx.log" nghttpx --conf="$SRV_DIR/nghttpx.conf"
}

gw_nghttpx_ready() {
	gw_log_says 'Listening on' 100
}
