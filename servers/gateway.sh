# Runs en's gateway mode (FastCGI, SCGI, uwsgi) under real web servers,
# for the tests and scripts/serve. Source it after lib.sh, once srv_init
# has run:
#
#   . "$SRV_LIB/gateway.sh"
#   gw_start SETUP EN [RECORDER] # one row of the table below
#   curl "$SRV_URL"              # http://SRV_HOST:SRV_PORT/cgi-bin/en
#
# Every set-up puts the recorder between the server and en, unless
# GW_DIRECT is set (for the soak, the benchmark and scripts/serve, where
# the server talks to en under spawn-fcgi itself): $GW_JOURNAL
# then holds every byte the server sent, and `$GW_RECORDER --decode
# $GW_PROTOCOL $GW_JOURNAL DIR` tells what each request should have shown.
# Where the server starts en itself, it starts the recorder in en's
# place, which starts en behind it.

# What each set-up runs, one a line: whether the server reuses its
# connections to en, and whether it asks en for FCGI_GET_VALUES.
#	setup			protocol server	  en started by		reuses	asks values
gw_table='
	nginx-fastcgi-params	fastcgi	nginx	  recorder		no	no
	nginx-fastcgi-conf	fastcgi	nginx	  recorder		no	no
	nginx-fastcgi-keepalive	fastcgi	nginx	  recorder		yes	no
	nginx-scgi		scgi	nginx	  recorder		no	no
	nginx-uwsgi		uwsgi	nginx	  recorder		no	no
	apache-fcgi		fastcgi	apache2	  recorder		no	no
	apache-fcgi-reuse	fastcgi	apache2	  recorder		yes	no
	apache-scgi		scgi	apache2	  recorder		no	no
	apache-uwsgi		uwsgi	apache2	  recorder		no	no
	apache-fcgid		fastcgi	apache2	  mod_fcgid		no	no
	lighttpd-fastcgi-bin	fastcgi	lighttpd  lighttpd		no	no
	lighttpd-fastcgi-socket	fastcgi	lighttpd  recorder		no	no
	lighttpd-scgi		scgi	lighttpd  recorder		no	no
	haproxy-fcgi		fastcgi	haproxy	  recorder		yes	no
	haproxy-fcgi-mpxs	fastcgi	haproxy	  recorder		yes	yes
	caddy-fastcgi		fastcgi	caddy	  recorder		no	no
	uwsgi-http		uwsgi	uwsgi	  recorder		no	no
	uwsgi-http-keepalive	uwsgi	uwsgi	  recorder		no	no
	uwsgi-route-run		uwsgi	uwsgi	  recorder		no	no
	spawn-fcgi		fastcgi	nginx	  spawn-fcgi		yes	no
	socket-activate-fd0	fastcgi	nginx	  systemd-socket-activate	yes	no
	socket-activate-listen-fds fastcgi nginx  systemd-socket-activate	yes	no
'

# gw_row SETUP: sets GW_PROTOCOL, GW_SERVER, GW_STARTER, GW_REUSE and
# GW_VALUES, or
# fails where the table has no such set-up.
gw_row() {
	_row=$(printf '%s\n' "$gw_table" | awk -v s="$1" '$1 == s')
	[ -n "$_row" ] || return 1
	# shellcheck disable=SC2086
	set -- $_row
	GW_SETUP=$1 GW_PROTOCOL=$2 GW_SERVER=$3 GW_STARTER=$4 GW_REUSE=$5 GW_VALUES=$6
}

# For the tests: skips (exit 77) where the set-up's server, its module or
# the program that starts en is missing, and says which.
gw_need() {
	SRV_NEED_GROUP=gateway
	case $GW_STARTER in
	recorder | mod_fcgid | lighttpd) srv_need curl "$GW_SERVER" ;;
	*) srv_need curl "$GW_SERVER" "$GW_STARTER" ;;
	esac
	case $GW_SETUP in
	apache-fcgid) _module=/usr/lib/apache2/modules/mod_fcgid.so ;;
	apache-uwsgi) _module=/usr/lib/apache2/modules/mod_proxy_uwsgi.so ;;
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

gw_start() {
	gw_row "$1" || srv_fail "no such set-up: $1"
	gw_prepare "$2" "${3:-}"

	case $GW_STARTER in
	recorder)
		if [ -n "${GW_DIRECT:-}" ]; then
			gw_spawn_fcgi "$GW_SOCKET"
		else
			# Apache's FastCGI goes over TCP, to have a set-up that does.
			[ "$GW_SETUP" != apache-fcgi ] || GW_FRONT=tcp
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

# gw_recorder BACK|-- PROGRAM: the recorder on $GW_FRONT, and waits until
# it listens.
# On a port of this machine (GW_FRONT tcp), another program may hold the
# port it picks: then it tries another.
gw_recorder() {
	_tcp=
	[ "$GW_FRONT" != tcp ] || _tcp=1
	for _try in 1 2 3 4 5; do
		[ -z "$_tcp" ] || GW_FRONT=127.0.0.1:$(srv_random_port)
		: >"$SRV_DIR/log/recorder.log"
		srv_spawn "$SRV_DIR/log/recorder.log" "$GW_RECORDER" "$GW_JOURNAL" "$GW_FRONT" "$@"
		_tries=0
		while srv_alive "$SRV_PID" && [ $_tries -lt 100 ]; do
			! grep -q '^recorder: listening' "$SRV_DIR/log/recorder.log" || return 0
			sleep 0.05
			_tries=$((_tries + 1))
		done
		[ -n "$_tcp" ] || break
	done
	srv_log_lines >&2
	srv_fail "the recorder did not start on $GW_FRONT"
}

gw_nginx() {
	_pass=unix:$GW_SOCKET _keep=off
	case $GW_SETUP in
	nginx-fastcgi-params) set -- nginx-fastcgi.conf.in PARAMS=fastcgi_params ;;
	nginx-scgi | nginx-uwsgi) set -- nginx-scgi.conf.in "PROTOCOL=$GW_PROTOCOL" ;;
	*) set -- nginx-fastcgi.conf.in PARAMS=fastcgi.conf ;;
	esac
	if [ "$GW_REUSE" = yes ]; then
		srv_render "$SRV_LIB/nginx-upstream.conf.in" "$SRV_DIR/nginx-upstream.conf" \
			"PASS=$_pass"
		_pass=en _keep=on
	fi
	srv_nginx_start "$@" "PASS=$_pass" "KEEP=$_keep"
}

# Apache with the event MPM, as Debian runs it; its apache.conf loads the
# module named as its CGI module, here mod_proxy or mod_fcgid, and takes
# the rest from the file it names apache-cgi-bin.conf.
gw_apache2() {
	_scheme=$GW_PROTOCOL
	[ "$_scheme" != fastcgi ] || _scheme=fcgi
	case $GW_FRONT in
	unix:*) _back="$GW_FRONT|$_scheme://localhost/cgi-bin/en" ;;
	*) _back=$_scheme://$GW_FRONT/cgi-bin/en ;;
	esac
	_reuse=
	[ "$GW_REUSE" = no ] || _reuse=enablereuse=on
	if [ "$GW_STARTER" = mod_fcgid ]; then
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
	_module=$GW_PROTOCOL
	_where="\"socket\" => \"$GW_SOCKET\""
	if [ "$GW_STARTER" = lighttpd ]; then
		# lighttpd makes the socket and starts the recorder on it.
		_where="$_where, \"bin-path\" => \"$SRV_ROOT/cgi-bin/en\", \"max-procs\" => 1"
	fi
	srv_lighttpd "server.modules += (\"mod_$_module\")" \
		"$_module.server = (\"/cgi-bin/en\" => (($_where, \"check-local\" => \"disable\")))"
}

gw_haproxy() {
	GW_OPTION="no option"
	[ "$GW_SETUP" != haproxy-fcgi-mpxs ] || GW_OPTION=option
	srv_start haproxy gw_haproxy_spawn
}

gw_haproxy_spawn() {
	srv_render "$SRV_LIB/haproxy.cfg.in" "$SRV_DIR/haproxy.cfg" "SOCKET=$GW_SOCKET" \
		"MPXS=$GW_OPTION" "GETVALUES=$GW_OPTION"
	srv_spawn "$SRV_ERRORLOG" haproxy -db -f "$SRV_DIR/haproxy.cfg"
}

gw_caddy() {
	mkdir -p "$SRV_DIR/caddy"
	srv_start caddy gw_caddy_spawn
}

gw_caddy_spawn() {
	srv_render "$SRV_LIB/Caddyfile.in" "$SRV_DIR/Caddyfile" "SOCKET=$GW_SOCKET"
	gw_caddy_run
}

# The FastCGI and the proxy set-ups' Caddy alike.
gw_caddy_run() {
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
