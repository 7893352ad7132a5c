# Runs en under real web servers, for the tests, scripts/serve and the
# benchmark.
# Source it from a POSIX sh script that has `set -eu`, with SRV_LIB set to
# the folder that holds it and its templates:
#
#   SRV_LIB=servers; . "$SRV_LIB/lib.sh"
#   srv_init                  # $SRV_DIR: a new folder, removed on exit
#   srv_site EN [WITNESS]     # the site: $SRV_ROOT/cgi-bin/en runs EN, or
#                             # runs WITNESS, which records the environment
#                             # in $SRV_RECORD and then becomes EN
#   srv_lighttpd [LINE...]    # lighttpd with mod_cgi, LINEs added to its
#                             # configuration (e.g. setenv.add-environment)
#   srv_nginx                 # or nginx with fcgiwrap; also srv_apache
#                             # event|prefork, srv_busybox, srv_python
#   curl "$SRV_URL"           # http://SRV_HOST:SRV_PORT/cgi-bin/en
#   srv_log_lines             # the servers' logs, each line named
#   srv_stop                  # stops them early, e.g. to read whole logs
#   srv_en LOG PORT EN [ENV]  # en alone on a loopback socket of its own
#
# Each srv_<server> starts it in the background, waits until it answers
# and sets SRV_PORT, SRV_URL and SRV_PID. SRV_HOST (127.0.0.1, or an IPv6
# address such as ::1) and SRV_PORT (a free high port) may be set
# beforehand; HOST and PORT, which
# a user's shell may carry for other programs, are left alone. srv_spawn
# LOG COMMAND... starts any other process so that it is stopped with the
# rest, and srv_fail MESSAGE ends the script. srv_init traps exit, Ctrl-C
# and termination: every process started here is stopped, by its process
# group, and $SRV_DIR is removed. A script with clean-up of its own calls
# srv_cleanup from its trap (tests/tmp.sh's tmp_trap).

SRV_LIB=$(cd "${SRV_LIB:?the folder of lib.sh}" && pwd)
. "$SRV_LIB/../tests/tmp.sh"
SRV_GROUPS=

# Every request made here goes to this machine, never through the proxy
# that a user's shell may name for the world outside.
no_proxy='*' NO_PROXY='*'
export no_proxy NO_PROXY

srv_fail() {
	echo "${0##*/}: $*" >&2
	exit 1
}

# For the tests: a machine without one of these programs, or without
# IPv6 on its loopback where SRV_HOST is an IPv6 address, skips the test
# (CTest's skip code 77), and says why. Servers live in sbin, which a
# user's PATH may lack.
srv_need() {
	PATH=$PATH:/usr/sbin:/sbin
	for _p in "$@"; do
		command -v "$_p" >/dev/null || {
			echo "skipped: no $_p on this machine (scripts/need ${SRV_NEED_GROUP:-servers} installs it)"
			exit 77
		}
	done
	# Over IPv6 (SRV_HOST=::1), when the machine has it on its loopback.
	case ${SRV_HOST:-} in
	*:*)
		grep -qi '^0*1 .* lo$' /proc/net/if_inet6 2>/dev/null || {
			echo "skipped: no IPv6 address on this machine's loopback"
			exit 77
		}
		;;
	esac
}

srv_init() {
	SRV_DIR=$(mktemp -d "${TMPDIR:-/tmp}/en-servers.XXXXXX")
	# The servers' own users must reach the site through it.
	chmod 755 "$SRV_DIR"
	mkdir "$SRV_DIR/log" "$SRV_DIR/run"
	# Some open their logs after they have become their own user.
	chmod 1777 "$SRV_DIR/log"
	SRV_ROOT=$SRV_DIR/www
	SRV_RECORD=$SRV_DIR/witness/environ
	SRV_HOST=${SRV_HOST:-127.0.0.1}
	# An IPv6 address goes in brackets before a port.
	case $SRV_HOST in
	*:*) SRV_ADDR="[$SRV_HOST]" ;;
	*) SRV_ADDR=$SRV_HOST ;;
	esac
	SRV_FIXED_PORT=${SRV_PORT:-}
	tmp_trap srv_cleanup
}

srv_cleanup() {
	srv_stop
	[ -z "${SRV_DIR:-}" ] || rm -rf "$SRV_DIR"
}

# Lays out the site. The copies, rather than links, keep the witness's
# own path inside $SRV_DIR, where it looks for its files.
srv_site() {
	[ -x "$1" ] || srv_fail "not a program: $1"
	srv_docroot
	mkdir -p "$SRV_DIR/witness"
	if [ $# -ge 2 ]; then
		cp "$2" "$SRV_ROOT/cgi-bin/en"
		cp "$1" "$SRV_DIR/witness/en"
		# The programs run as the server's user, who writes the record.
		chmod 1777 "$SRV_DIR/witness"
		chmod 755 "$SRV_DIR/witness/en"
	else
		cp "$1" "$SRV_ROOT/cgi-bin/en"
	fi
	chmod 755 "$SRV_ROOT/cgi-bin/en"
}

# The site's folders, which the servers' own users must reach, and the
# ready.txt that tells this run's server apart from any other on the
# same port.
srv_docroot() {
	mkdir -p "$SRV_ROOT/cgi-bin"
	chmod 755 "$SRV_ROOT" "$SRV_ROOT/cgi-bin"
	echo "$SRV_DIR" >"$SRV_ROOT/ready.txt"
	chmod 644 "$SRV_ROOT/ready.txt"
}

# Fills in a template: srv_render TEMPLATE OUTPUT [NAME=VALUE...] replaces
# each @NAME@; HOST, ADDR (the host as it goes before a port), PORT, ROOT,
# DIR and ERRORLOG have defaults.
srv_render() {
	_in=$1 _out=$2
	shift 2
	# A control character between the parts, since values hold | and /
	# (Apache's unix:PATH|fcgi://...).
	_d=$(printf '\001')
	_sed="s$_d@HOST@$_d$SRV_HOST${_d}g; s$_d@ADDR@$_d${SRV_ADDR:-$SRV_HOST}${_d}g"
	_sed="$_sed; s$_d@PORT@$_d${SRV_PORT:-}${_d}g; s$_d@ROOT@$_d${SRV_ROOT:-}${_d}g"
	_sed="$_sed; s$_d@DIR@$_d${SRV_DIR:-}${_d}g; s$_d@ERRORLOG@$_d${SRV_ERRORLOG:-}${_d}g"
	for _kv in "$@"; do
		_sed="$_sed; s$_d@${_kv%%=*}@$_d${_kv#*=}${_d}g"
	done
	sed "$_sed" "$_in" >"$_out"
	! grep -n '@[A-Z_]*@' "$_out" >&2 || srv_fail "$_in: left unfilled"
}

# A port below the kernel's range for outgoing connections, which curl
# uses, and one that nothing here listens on yet: a server that cannot
# bind a port another set-up's recorder holds is tried again elsewhere,
# but its readiness check, sent before it has died, would reach that
# recorder and be journaled there as a request of the other test's.
srv_random_port() {
	while :; do
		_port=$((20000 + $(od -An -N2 -tu2 /dev/urandom) % 12000))
		cat /proc/net/tcp /proc/net/tcp6 2>/dev/null | awk -v p="$(printf ':%04X' "$_port")" '
			$4 == "0A" && substr($2, length($2) - 4) == p { held = 1 }
			END { exit held }' && break
	done
	echo "$_port"
}

# srv_en LOG PORT EN [NAME=VALUE...]: en on a listening socket of its own
# on fd 0, 127.0.0.1:PORT, as a process manager hands one, with no
# environment but NAME=VALUE...; returns once it answers there.
srv_en() {
	_log=$1 _port=$2 _en=$3
	shift 3
	srv_spawn "$_log" env -i "$@" /usr/bin/python3 -c '
import os, socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[2])))
s.listen(128)
os.dup2(s.fileno(), 0)
os.execv(sys.argv[1], [sys.argv[1]])' "$_en" "$_port"
	_tries=0
	until curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$_port/"; do
		[ $_tries -lt 100 ] || srv_fail "en did not answer on 127.0.0.1:$_port"
		sleep 0.05
		_tries=$((_tries + 1))
	done
}

# Runs a command in a session of its own, so that it and everything it
# starts can be stopped as one process group.
srv_spawn() {
	_log=$1
	shift
	setsid "$@" >>"$_log" 2>&1 </dev/null &
	SRV_PID=$!
	SRV_GROUPS="$SRV_PID $SRV_GROUPS"
}

# True while process $1 lives (a zombie does not count).
srv_alive() {
	read -r _line 2>/dev/null </proc/"$1"/stat || return 1
	# shellcheck disable=SC2086
	set -- ${_line##*) }
	[ "$1" != Z ]
}

# Stops each group: TERM to the whole group, and KILL to whatever is left
# of it once its leader is gone or 5 s have passed, as some workers
# outlive a SIGTERM.
srv_stop() {
	for _group in $SRV_GROUPS; do
		kill -TERM "-$_group" 2>/dev/null || continue
		_tries=0
		while srv_alive "$_group" && [ $_tries -lt 50 ]; do
			sleep 0.1
			_tries=$((_tries + 1))
		done
		kill -KILL "-$_group" 2>/dev/null || true
	done
	for _group in $SRV_GROUPS; do
		wait "$_group" 2>/dev/null || true
	done
	SRV_GROUPS=
}

# Waits until the server started last answers with this run's ready.txt;
# fails at once if it died (its port taken, say).
srv_wait_ready() {
	_tries=0
	while [ $_tries -lt 100 ]; do
		srv_alive "$SRV_PID" || return 1
		_got=$(curl -s --max-time 2 "http://$SRV_ADDR:$SRV_PORT/ready.txt" || true)
		[ "$_got" != "$SRV_DIR" ] || return 0
		sleep 0.1
		_tries=$((_tries + 1))
	done
	return 1
}

# srv_start NAME START [READY]: calls START (a function that renders and
# spawns a server on $SRV_PORT) until one answers, on a new free port each
# time unless SRV_PORT was set; READY, srv_wait_ready unless given, tells
# whether it does.
srv_start() {
	_name=$1 _start=$2 _ready=${3:-srv_wait_ready}
	for _try in 1 2 3 4 5; do
		SRV_PORT=${SRV_FIXED_PORT:-$(srv_random_port)}
		SRV_ERRORLOG=$SRV_DIR/log/$_name-error.log
		"$_start"
		if "$_ready"; then
			SRV_URL=http://$SRV_ADDR:$SRV_PORT/cgi-bin/en
			return 0
		fi
		kill -KILL "-$SRV_PID" 2>/dev/null || true
		[ -z "$SRV_FIXED_PORT" ] || break
	done
	srv_log_lines >&2
	srv_fail "$_name did not start on $SRV_ADDR:$SRV_PORT"
}

srv_log_lines() {
	for _f in "$SRV_DIR"/log/*.log; do
		[ -s "$_f" ] || continue
		sed "s|^|${_f##*/}: |" "$_f"
	done
}

srv_lighttpd() {
	SRV_EXTRA=$SRV_DIR/lighttpd-extra.conf
	: >"$SRV_EXTRA"
	for _line in "$@"; do
		printf '%s\n' "$_line" >>"$SRV_EXTRA"
	done
	srv_start lighttpd srv_lighttpd_spawn
}

srv_lighttpd_spawn() {
	srv_render "$SRV_LIB/lighttpd.conf.in" "$SRV_DIR/lighttpd.conf"
	cat "$SRV_EXTRA" >>"$SRV_DIR/lighttpd.conf"
	srv_spawn "$SRV_DIR/log/lighttpd.log" lighttpd -D -f "$SRV_DIR/lighttpd.conf"
}

# Lets a server that starts as root hand its work to an unprivileged user;
# anyone else runs everything as themselves.
srv_as_root() {
	[ "$(id -u)" -eq 0 ]
}

srv_nginx() {
	SRV_SOCKET=$SRV_DIR/run/fcgiwrap.sock
	srv_fcgiwrap "$SRV_SOCKET" 8
	srv_nginx_start nginx-en.conf.in "SOCKET=$SRV_SOCKET"
}

# srv_nginx_start TEMPLATE [NAME=VALUE...]: nginx with TEMPLATE, filled
# in, as its site's configuration; its workers run as nobody when it is
# started as root.
srv_nginx_start() {
	_template=$1
	shift
	# The site's part does not change with the port, so it is written once.
	srv_render "$SRV_LIB/$_template" "$SRV_DIR/nginx-en.conf" "$@"
	SRV_NGINX_USER=
	! srv_as_root || SRV_NGINX_USER="user nobody nogroup;"
	mkdir -p "$SRV_DIR/nginx"
	srv_start nginx srv_nginx_spawn
}

# srv_fcgiwrap SOCKET CHILDREN: fcgiwrap with that many processes on a
# Unix socket, as nobody when started as root; returns once it listens.
srv_fcgiwrap() {
	_as=
	! srv_as_root || _as="-u nobody -g nogroup -U nobody -G nogroup"
	srv_render "$SRV_LIB/fcgiwrap.sh.in" "$SRV_DIR/fcgiwrap.sh" \
		"SOCKET=$1" "AS_USER=$_as" "CHILDREN=$2"
	srv_spawn "$SRV_DIR/log/fcgiwrap.log" sh "$SRV_DIR/fcgiwrap.sh"
	srv_wait_socket "$1" fcgiwrap
}

# srv_wait_socket PATH NAME: waits until the process started last has
# made its socket; fails at once if it died.
srv_wait_socket() {
	_tries=0
	until [ -S "$1" ]; do
		srv_alive "$SRV_PID" || srv_fail "$2 did not start: $(srv_log_lines)"
		[ $_tries -lt 100 ] || srv_fail "$2 did not start"
		sleep 0.05
		_tries=$((_tries + 1))
	done
}

# srv_php_fpm SOCKET CHILDREN: Debian's PHP-FPM with a pool of that many
# workers on a Unix socket; returns once it listens. Debian names the
# program after its PHP version.
srv_php_fpm() {
	for SRV_PHP_FPM in /usr/sbin/php-fpm*; do break; done
	[ -x "$SRV_PHP_FPM" ] || srv_fail "no /usr/sbin/php-fpm* (scripts/need bench installs it)"
	srv_render "$SRV_LIB/php-fpm.conf.in" "$SRV_DIR/php-fpm.conf" \
		"SOCKET=$1" "CHILDREN=$2"
	srv_spawn "$SRV_DIR/log/php-fpm-console.log" "$SRV_PHP_FPM" -F -y "$SRV_DIR/php-fpm.conf"
	srv_wait_socket "$1" php-fpm
}

srv_nginx_spawn() {
	srv_render "$SRV_LIB/nginx.conf.in" "$SRV_DIR/nginx.conf" \
		"USER=$SRV_NGINX_USER"
	srv_spawn "$SRV_DIR/log/nginx.log" nginx -p "$SRV_DIR/nginx" \
		-c "$SRV_DIR/nginx.conf" -e "$SRV_ERRORLOG" -g 'daemon off;'
}

# srv_apache event|prefork: Apache httpd with mod_cgid under the event MPM,
# as Debian runs it, or with mod_cgi under prefork. It refuses to run its
# workers as root.
srv_apache() {
	case $1 in
	event) SRV_APACHE="MPM=event CGI=cgid" ;;
	prefork) SRV_APACHE="MPM=prefork CGI=cgi" ;;
	*) srv_fail "srv_apache: event or prefork, not $1" ;;
	esac
	srv_render "$SRV_LIB/apache-cgi-bin.conf.in" "$SRV_DIR/apache-cgi-bin.conf" \
		"CGIBIN=$SRV_ROOT/cgi-bin"
	srv_start apache srv_apache_spawn
}

srv_apache_spawn() {
	_define=
	! srv_as_root || _define=-DAsRoot
	srv_render "$SRV_LIB/apache-en.conf.in" "$SRV_DIR/apache-en.conf"
	# shellcheck disable=SC2086
	srv_render "$SRV_LIB/apache.conf.in" "$SRV_DIR/apache.conf" $SRV_APACHE
	# shellcheck disable=SC2086
	srv_spawn "$SRV_DIR/log/apache.log" apache2 -f "$SRV_DIR/apache.conf" \
		-DFOREGROUND $_define
}

srv_busybox() {
	srv_render "$SRV_LIB/busybox-httpd.conf.in" "$SRV_DIR/httpd.conf"
	srv_start busybox srv_busybox_spawn
}

srv_busybox_spawn() {
	_as=
	! srv_as_root || _as="-u www-data:www-data"
	srv_render "$SRV_LIB/busybox.sh.in" "$SRV_DIR/busybox.sh" "AS_USER=$_as"
	srv_spawn "$SRV_ERRORLOG" sh "$SRV_DIR/busybox.sh"
}

# Python's server runs its programs as nobody when it runs as root.
srv_python() {
	SRV_PYTHON=$(python3 -c 'import sys; print(sys.executable)')
	srv_start python srv_python_spawn
}

srv_python_spawn() {
	srv_render "$SRV_LIB/python.sh.in" "$SRV_DIR/python.sh" \
		"PYTHON=$SRV_PYTHON"
	srv_spawn "$SRV_ERRORLOG" sh "$SRV_DIR/python.sh"
}
