# shellcheck shell=sh
# shellcheck disable=SC2034,SC2154 # the variables are the sourcing script's
# The walks' own helpers, for walk.sh (a Debian root, seen from outside)
# and systemd.sh (inside a booted machine). Source it from a POSIX sh
# script with `set -eu`, after setting
#   guide    the guide
#   blocks   the guide's blocks, as blocks.awk writes them
#   work     a folder for what the walk wrote (work/written) and the
#            blocks' logs (work/N.log)
#   out      a folder for the answers' bodies
#   on       the machine's root as this script sees it: empty inside it
#   setup    the set-up walked, for the messages and the query string
# and defining
#   guide_run N INPUT   runs block N (a copy in $work/N) in the machine
#                       from a folder that holds build/release/en, with
#                       INPUT (a file of $work) as its standard input,
#                       its output in $work/N.log
#   guide_start N       starts block N, a server in the foreground
#   guide_curl ARGS...  curl as a client on the machine
#   guide_pids          the machine's processes

failed=0
fail() {
	echo "FAIL $setup, $what: $*"
	failed=1
}

# has SETUP: true if the guide marks a block for SETUP.
has() {
	for _kind in "$blocks"/*.kind; do
		read -r _k _names <"$_kind"
		[ "$_k" != file ] || _names=${_names#* }
		case " $_names " in *" $1 "*) return 0 ;; esac
	done
	return 1
}

# Runs or writes the blocks of SETUP, in the guide's order; the paths it
# wrote, and the en it installed, go to $work/written. A file goes into a
# folder that is there: the guide makes the ones it writes into.
walk() {
	_setup=$1
	: >"$work/written"
	has "$_setup" || { what=$_setup; fail "the guide has no block for it"; return 1; }
	_n=0
	while [ -f "$blocks/$((_n + 1)).kind" ]; do
		_n=$((_n + 1))
		read -r _kind _rest <"$blocks/$_n.kind"
		_block=$blocks/$_n
		case $_kind in file) _names=${_rest#* } _path=${_rest%% *} ;; *) _names=$_rest ;; esac
		case " $_names " in *" $_setup "*) ;; *) continue ;; esac
		cp "$_block" "$work/$_n"
		case $_kind in
		file)
			echo "== $_setup: $_path"
			[ -d "$on${_path%/*}" ] || {
				what="$_setup: $_path"
				fail "the guide writes it into a folder that it never made"
				return 1
			}
			if grep -qxF "$_path" "$work/written"; then
				cat "$_block" >>"$on$_path"
			else
				cat "$_block" >"$on$_path"
				echo "$_path" >>"$work/written"
			fi
			;;
		run)
			echo "== $_setup: run"
			sed 's/^/  $ /' "$_block"
			sed -n 's|^install -D -m 755 build/release/en\(-listen\)\{0,1\} \(/[^ ]*\)$|\2|p' "$_block" >>"$work/written"
			# curl reads all its input as the one password; htpasswd asks twice.
			_input=password
			! grep -q '^curl ' "$_block" || _input=password.curl
			guide_run "$_n" "$_input" || {
				sed 's/^/  | /' "$work/$_n.log"
				what="$_setup: the guide's commands"
				fail "they failed"
				return 1
			}
			case $_setup in
			*-http | *-http-systemd) _shown='^GET /[^ ]* HTTP/1\.[01]' ;;
			*) _shown='^GATEWAY_INTERFACE=CGI/1\.1$' ;;
			esac
			if grep -q '^curl ' "$_block" && ! grep -q "$_shown" "$work/$_n.log"; then
				sed 's/^/  | /' "$work/$_n.log"
				what="$_setup: the guide's check"
				fail "its curl did not show what en shows"
				return 1
			fi
			;;
		start)
			echo "== $_setup: start"
			sed 's/^/  $ /' "$_block"
			guide_start "$_n" || return 1
			;;
		esac
	done
}

# unnamed SETUP: what SETUP wrote that its row of the guide's table "One
# set-up at a time" does not name, one a line; fails where it has no row.
unnamed() {
	awk -v setup="$1" -v what=files -f "$(dirname "$0")/table.awk" "$guide" >"$work/row" || return 1
	sort -u "$work/written" | grep -vxF -f "$work/row" || true
}

# get NAME CURL-ARGUMENTS...: the response's status in $status (000 when
# nothing answered), its body in $out/NAME.
get() {
	_name=$1
	shift
	status=$(guide_curl -s --max-time 30 -o "$out/$_name" -w '%{http_code}' "$@") || true
	touch "$out/$_name"
}

# The listing of an en that the guide installed: its status, and lines
# that only en writes.
listing() {
	[ "$status" = 200 ] || fail "status $status, not 200"
	grep -qxF GATEWAY_INTERFACE=CGI/1.1 "$out/$1" || fail "no listing"
	grep -qxF "QUERY_STRING=walk=$setup" "$out/$1" || fail "not this request's listing"
}

refused() {
	case $status in 4??) ;; *) fail "status $status, not refused" ;; esac
	! grep -q '^GATEWAY_INTERFACE=' "$out/$1" || fail "en ran"
}

# The users that the copies of en in /usr/local/lib/en run as, one a line.
en_users() {
	for _p in $(guide_pids); do
		[ "$(readlink "/proc/$_p/exe" 2>/dev/null)" = "$on/usr/local/lib/en/en" ] &&
			stat -c %U "/proc/$_p"
	done | sort
}

# The headers that a reverse proxy on this machine adds, each refused.
PROXY_HEADERS="X-Forwarded-For:192.0.2.1 Forwarded:for=192.0.2.1 Via:1.1 X-Real-IP:192.0.2.1"

# local_checks NAME SERVER EN-USER: the CGI or FastCGI set-up for SERVER
# (apache, nginx-fastcgi, ...) on 127.0.0.1:8080, for this machine alone,
# by its own names only, and on Debian's site where the guide says so;
# en's FastCGI mode runs as EN-USER.
local_checks() {
	_server=$2
	# en's FastCGI mode under a server is checked as that server's CGI
	# set-up is, with the same rule for this machine's names.
	_base=${_server%-fastcgi}
	url="http://127.0.0.1:8080/cgi-bin/en?walk=$setup"
	what="$1, this machine"
	get local "$url"
	listing local
	# Python's server has no access control: any address of this machine
	# is this machine to it.
	if [ "$_server" != python ]; then
		what="$1, from 127.0.0.2"
		get other --interface 127.0.0.2 "$url"
		refused other
	fi
	# en's socket is the server's group's alone, and en runs as no one
	# who may do more.
	case $_server in
	*-fastcgi)
		what="$1, en's socket"
		mode=$(stat -c '%a %U %G' "$on/run/en-fcgi/en.sock")
		[ "$mode" = "660 root www-data" ] || fail "$mode"
		what="$1, en's user"
		users=$(en_users)
		[ "$(echo "$users" | uniq)" = "$3" ] || fail "en runs as: ${users:-no one}, not $3"
		what="$1, one en for each processor"
		[ "$(echo "$users" | wc -l)" -eq "$(nproc)" ] || fail "$(echo "$users" | wc -l) of them"
		;;
	esac
	# busybox httpd and Python's server cannot check the Host header, nor
	# the headers that proxies add.
	case $_base in
	apache | lighttpd | lighttpd-own | nginx)
		while read -r host want; do
			what="$1, for Host $host"
			get host -H "Host: $host" "$url"
			"$want" host
		done <<-LIST
			example.com refused
			localhost.example.com:8080 refused
			127.0.0.1.example.com refused
			localhost:8080 listing
			LOCALHOST listing
			[::1]:8080 listing
			127.0.0.1:18080 listing
		LIST
		for header in $PROXY_HEADERS; do
			what="$1, with $header"
			get proxied -H "$header" "$url"
			refused proxied
		done
		;;
	esac
	# Apache's ProxyPass for en's FastCGI mode takes /cgi-bin/en on
	# Debian's site as well.
	case $_server in
	apache | lighttpd | apache-fastcgi)
		what="$1, Debian's site"
		get stock "http://127.0.0.1/cgi-bin/en?walk=$setup"
		listing stock
		what="$1, Debian's site from 127.0.0.2"
		get stock --interface 127.0.0.2 "http://127.0.0.1/cgi-bin/en?walk=$setup"
		refused stock
		;;
	esac
}

# http_checks NAME GROUP: en-listen behind a reverse proxy on
# 127.0.0.1:8080: the head that the proxy sent, for this machine alone by
# its own names, with none of the headers a proxy adds; en's socket
# GROUP's alone, en as nobody.
http_checks() {
	url="http://127.0.0.1:8080/walk?walk=$setup"
	what="$1, this machine"
	get local -H "X-Walk: $setup" "$url"
	[ "$status" = 200 ] || fail "status $status, not 200"
	tr -d '\r' <"$out/local" >"$out/local.lf"
	grep -q "^GET /walk?walk=$setup HTTP/1\.[01]\$" "$out/local.lf" || fail "not this request's head"
	grep -qix "X-Walk: $setup" "$out/local.lf" || fail "not the fields sent"
	{
		echo --interface 127.0.0.2
		for how in Host:example.com Host:localhost.example.com:8080 Host:127.0.0.1.example.com $PROXY_HEADERS; do
			echo "-H $how"
		done
	} >"$out/refusals"
	while read -r how; do
		what="$1, $how"
		# shellcheck disable=SC2086 # one argument a word
		get other $how "$url"
		case $status in 4??) ;; *) fail "status $status, not refused" ;; esac
		! grep -q '^GET /' "$out/other" || fail "en answered"
	done <"$out/refusals"
	for host in localhost:8080 LOCALHOST '[::1]:8080' 127.0.0.1:18080; do
		what="$1, for Host $host"
		get host -H "Host: $host" "$url"
		{ [ "$status" = 200 ] && grep -q '^GET /walk' "$out/host"; } || fail "status $status, no head"
	done
	what="$1, en's socket"
	# The group by its number in the machine's own list.
	gid=$(awk -F: -v g="$2" '$1 == g { print $3 }' "$on/etc/group")
	mode=$(stat -c '%a %u %g' "$on/run/en-http/en.sock")
	[ "$mode" = "660 0 $gid" ] || fail "$mode, not 660 root $2"
	mode=$(stat -c '%a %u %g' "$on/run/en-http")
	[ "$mode" = "750 0 $gid" ] || fail "its folder: $mode, not 750 root $2"
	what="$1, en's user"
	users=$(en_users | uniq)
	[ "$users" = nobody ] || fail "en runs as: ${users:-no one}"
}
