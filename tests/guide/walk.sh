#!/bin/sh
# Walks the deployment guide for one server, as a user on a fresh Debian
# 12 machine would: in a throwaway Debian root, every block the guide marks
# for the server is run or written in order, then the set-up is checked
# from outside. The guide's blocks are used as they are but for the ports
# (8080 and 8443 become free high ones) and the address 0.0.0.0, which
# becomes 127.0.0.1: a test may listen on loopback only. The root starts
# as a stock Debian with what the guide's apt-get install lines bring and
# nothing else; the commands' standard input holds a password, twice, for
# htpasswd to read when it asks.
#
# A block follows a line `<!-- KIND: ... -->` in the guide:
#   run: SETUP...         shell commands, run as root from a folder that
#                         holds build/release/en
#   start: SETUP...       a server that runs in the foreground: started in
#                         the background, and the walk goes on once it
#                         answers
#   file: PATH SETUP...   the contents of PATH; a second block for the same
#                         PATH in a set-up goes after the first
# SETUP is SERVER for the set-up for this machine only, and SERVER-https
# for the changes that open it to other machines over HTTPS, walked after
# it in the same root.
set -eu
export LC_ALL=C

usage="usage: walk.sh apache|lighttpd|nginx|busybox|python|apache-fastcgi|lighttpd-fastcgi|nginx-fastcgi EN GUIDE"
[ $# -eq 3 ] || { echo "$usage" >&2; exit 2; }
server=$1 en=$2 guide=$3
case $server in
apache | lighttpd | nginx | busybox | python) ;;
apache-fastcgi | lighttpd-fastcgi | nginx-fastcgi) ;;
*) echo "$usage" >&2; exit 2 ;;
esac
# en's FastCGI mode under a server is walked in a root of that server:
# the same Debian site moves out of the way.
base=${server%-fastcgi}
[ -x "$en" ] || { echo "walk.sh: not a program: $en" >&2; exit 2; }
[ -f "$guide" ] || { echo "walk.sh: no guide: $guide" >&2; exit 2; }

# The servers' set-up for its free ports, and for requests that go to
# this machine whatever proxy the shell names.
SRV_LIB=$(dirname "$0")/../../servers
. "$SRV_LIB/lib.sh"
ROOT_LIB=$(dirname "$0")/..
. "$ROOT_LIB/root.sh"
command -v curl >/dev/null 2>&1 || {
	echo "skipped: curl is not installed"
	exit 77
}
root_init "$@" || {
	echo "skipped: no Debian root can be made here (see above)"
	exit 77
}

# The guide's blocks: $blocks/N, and in $blocks/N.kind its marker line.
blocks=$ROOT_TMP/blocks
mkdir "$blocks"
awk -v dir="$blocks" '
	/^<!-- (run|start|file): .* -->$/ {
		sub(/^<!-- /, ""); sub(/ -->$/, ""); sub(/:/, "")
		pending = $0; next
	}
	/^<!--/ { next }
	pending != "" && /^```/ && !open {
		n++; open = 1
		print pending > (dir "/" n ".kind")
		printf "" > (dir "/" n)
		pending = ""; next
	}
	open && /^```/ { open = 0; next }
	open { print > (dir "/" n) }
	!open { pending = "" }
' "$guide"

PORT=$(srv_random_port) TLS_PORT=$(srv_random_port)
STOCK_PORT=$(srv_random_port) STOCK_TLS_PORT=$(srv_random_port)

failed=0
fail() {
	echo "FAIL $server, $what: $*"
	failed=1
}

# shellcheck disable=SC2086 # one package a word
root_base "$ROOT_SERVERS" bookworm $ROOT_SERVERS_PACKAGES
root_enter "$ROOT_SERVERS"
mkdir -p "$ROOT/root/en/build/release" "$ROOT/walk"
cp "$en" "$ROOT/root/en/build/release/en"
# What htpasswd reads when it asks for the new password twice.
password=walk-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')
printf '%s\n%s\n' "$password" "$password" >"$ROOT/walk/password"

# The base has every server's packages; a stock machine has only what
# the guide's own apt-get install lines for this server bring, with their
# dependencies and recommendations, as apt would choose them on a fresh
# Debian. Everything else that the base added goes, so that a package the
# guide forgets to name is missing here too.
for kind in "$blocks"/*.kind; do
	read -r k names <"$kind"
	[ "$k" = run ] || continue
	case " $names " in *" $server "* | *" $server-https "*) ;; *) continue ;; esac
	sed -n 's/^apt-get install //p' "${kind%.kind}"
done | tr ' ' '\n' | grep -v '^-' | grep . | sort -u >"$ROOT/walk/named"
[ -s "$ROOT/walk/named" ] || root_fail "the guide installs nothing for $server"
cat >"$ROOT/walk/stock.sh" <<'END'
# What the base's apt-get added to debootstrap's Debian, and that Debian's
# own package states.
sed -n 's/^Install: //p' /var/log/apt/history.log |
	grep -oE '[a-z0-9][a-z0-9+.-]*:[a-z0-9]+ \(' | sed 's/:.*//' | sort -u >/walk/added
awk 'NR == FNR { added[$0]; next }
	{ split($0, l, "\n"); sub(/^Package: /, "", l[1]) }
	!(l[1] in added) { print $0 "\n" }' /walk/added RS= /var/lib/dpkg/status \
	>/walk/stock.status
# What apt would install there for the guide's lines.
apt-get install -s -o Dir::State::status=/walk/stock.status $(cat /walk/named) |
	sed -n 's/^Inst \([^ ]*\).*/\1/p' | sort -u >/walk/stock
comm -23 /walk/added /walk/stock >/walk/extra
[ ! -s /walk/extra ] || dpkg --purge --force-depends $(cat /walk/extra)
END
root_run sh -eu /walk/stock.sh >"$ROOT/walk/stock.log" 2>&1 || {
	sed 's/^/  | /' "$ROOT/walk/stock.log"
	root_fail "could not make the root a stock machine with the guide's packages"
}
echo "== the guide's packages: $(tr '\n' ' ' <"$ROOT/walk/named")"
echo "   taken out of the base: $(tr '\n' ' ' <"$ROOT/walk/extra")"

# Debian's own site of each server listens on port 80 (and 443 once TLS
# is on) of every address; the user's machine keeps it so, but here it
# moves to loopback ports of its own, out of the guide's way.
case $base in
apache)
	sed -i -e "s/^Listen 80\$/Listen 127.0.0.1:$STOCK_PORT/" \
		-e "s/^\\(\\s*\\)Listen 443\$/\\1Listen 127.0.0.1:$STOCK_TLS_PORT/" \
		"$ROOT/etc/apache2/ports.conf"
	;;
lighttpd)
	sed -i -e "s/^server.port *= *80\$/server.port = $STOCK_PORT\\nserver.bind = \"127.0.0.1\"/" \
		-e '/use-ipv6.pl/d' "$ROOT/etc/lighttpd/lighttpd.conf"
	;;
nginx)
	sed -i -e "s/^\\(\\s*\\)listen 80 default_server;/\\1listen 127.0.0.1:$STOCK_PORT default_server;/" \
		-e '/listen \[::\]:80 default_server;/d' "$ROOT/etc/nginx/sites-available/default"
	;;
esac
# Should Debian's files change, the site must not stay on port 80.
case $base in
apache) stock=etc/apache2/ports.conf ;;
lighttpd) stock=etc/lighttpd/lighttpd.conf ;;
nginx) stock=etc/nginx/sites-available/default ;;
*) stock= ;;
esac
if [ -n "$stock" ] && grep -qE '^\s*(Listen (80|443)|server\.port *= *80|listen (\[::\]:)?80 )' "$ROOT/$stock"; then
	root_fail "Debian's $server site could not be moved off port 80: /$stock"
fi

# Runs or writes the blocks of one set-up, in the guide's order.
walk() {
	setup=$1
	: >"$ROOT/walk/written"
	found=0
	n=0
	while [ -f "$blocks/$((n + 1)).kind" ]; do
		n=$((n + 1))
		read -r what_kind rest <"$blocks/$n.kind"
		block=$blocks/$n
		case $what_kind in file) names=${rest#* } path=${rest%% *} ;; *) names=$rest ;; esac
		case " $names " in *" $setup "*) ;; *) continue ;; esac
		found=1
		sed -e "s/8080/$PORT/g" -e "s/8443/$TLS_PORT/g" -e 's/0\.0\.0\.0/127.0.0.1/g' \
			"$block" >"$ROOT/walk/$n"
		case $what_kind in
		file)
			echo "== $setup: $path"
			mkdir -p "$ROOT${path%/*}"
			if grep -qxF "$path" "$ROOT/walk/written"; then
				cat "$ROOT/walk/$n" >>"$ROOT$path"
			else
				cat "$ROOT/walk/$n" >"$ROOT$path"
				echo "$path" >>"$ROOT/walk/written"
			fi
			;;
		run)
			echo "== $setup: run"
			sed 's/^/  $ /' "$ROOT/walk/$n"
			root_run sh -c "cd /root/en && sh -eu /walk/$n </walk/password" >"$ROOT/walk/$n.log" 2>&1 || {
				sed 's/^/  | /' "$ROOT/walk/$n.log"
				what="$setup: the guide's commands"
				fail "they failed"
				return 1
			}
			;;
		start)
			echo "== $setup: start"
			sed 's/^/  $ /' "$ROOT/walk/$n"
			# In a subshell, so that its end at clean-up is no news.
			(root_run sh -c "cd /root/en && exec sh -eu /walk/$n >/walk/$n.log 2>&1" || true) &
			tries=0
			until curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$PORT/"; do
				[ $tries -lt 100 ] || {
					sed 's/^/  | /' "$ROOT/walk/$n.log"
					what="$setup: the guide's server"
					fail "it did not answer on port $PORT"
					return 1
				}
				sleep 0.1
				tries=$((tries + 1))
			done
			;;
		esac
	done
	[ $found -eq 1 ] || { what=$setup; fail "the guide has no block for it"; return 1; }
}

out=$ROOT_TMP/out
mkdir "$out"

# get NAME CURL-ARGUMENTS...: the response's status in $status, its body
# in $out/NAME.
get() {
	_name=$1
	shift
	status=$(curl -sS --max-time 30 -o "$out/$_name" -w '%{http_code}' "$@") ||
		{ fail "curl failed"; status=; }
}

# The listing of an en that the guide installed: its status, and lines
# that only en writes.
listing() {
	[ "$status" = 200 ] || fail "status $status, not 200"
	grep -qxF GATEWAY_INTERFACE=CGI/1.1 "$out/$1" || fail "no listing"
	grep -qxF "QUERY_STRING=walk=$server" "$out/$1" || fail "not this request's listing"
}

refused() {
	case $status in 4??) ;; *) fail "status $status, not refused" ;; esac
	! grep -q '^GATEWAY_INTERFACE=' "$out/$1" || fail "en ran"
}

server_logs() {
	for log in "$ROOT"/var/log/apache2/error.log "$ROOT"/var/log/lighttpd/*.log \
		"$ROOT"/var/log/nginx/error.log "$ROOT"/walk/*.log; do
		[ -s "$log" ] || continue
		sed "s|^|  ${log#"$ROOT"}: |" "$log" | tail -n 20
	done
}

url="http://127.0.0.1:$PORT/cgi-bin/en?walk=$server"
if walk "$server"; then
	what="$server, this machine"
	get local "$url"
	listing local
	# Python's server has no access control: any address of this machine
	# is this machine to it.
	if [ "$server" != python ]; then
		what="$server, from 127.0.0.2"
		get other --interface 127.0.0.2 "$url"
		refused other
	fi
	# en's socket is the server's group's alone, and en runs as no one
	# who may do more.
	case $server in
	*-fastcgi)
		what="$server, en's socket"
		mode=$(stat -c '%a %U %G' "$ROOT/run/en/en.sock")
		[ "$mode" = "660 root www-data" ] || fail "$mode"
		what="$server, en's user"
		users=$(for p in /proc/[0-9]*; do
			[ "$(readlink "$p/root" 2>/dev/null)" = "$ROOT" ] &&
				[ "$(readlink "$p/exe" 2>/dev/null)" = "$ROOT/usr/local/lib/en/en" ] &&
				stat -c %U "$p"
		done | sort -u)
		[ "$users" = nobody ] || fail "en runs as: ${users:-no one}"
		;;
	esac
	case $base in
	apache | lighttpd | nginx)
		for host in example.com "localhost.example.com:$PORT"; do
			what="$server, for $host"
			get host -H "Host: $host" "$url"
			refused host
		done
		for host in "localhost:$PORT" "[::1]:$PORT"; do
			what="$server, for $host"
			get host -H "Host: $host" "$url"
			listing host
		done
		;;
	esac
fi

if [ $failed -eq 0 ] && grep -q -- " $server-https\\( \\|\$\\)" "$blocks"/*.kind; then
	# The certificate that the user supplies.
	root_run sh -c 'umask 077 && mkdir -p /etc/en && chmod 755 /etc/en &&
		openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
			-addext subjectAltName=DNS:localhost,IP:127.0.0.1 \
			-keyout /etc/en/key.pem -out /etc/en/cert.pem 2>/dev/null &&
		chmod 644 /etc/en/cert.pem'
	if walk "$server-https"; then
		surl="https://localhost:$TLS_PORT/cgi-bin/en?walk=$server"
		tls="--cacert $ROOT/etc/en/cert.pem --resolve localhost:$TLS_PORT:127.0.0.1"
		what="$server-https, the password file"
		mode=$(stat -c '%a %U %G' "$ROOT/etc/en/htpasswd")
		[ "$mode" = "640 root www-data" ] || fail "$mode"
		what="$server-https, no password"
		# shellcheck disable=SC2086
		get nopass $tls "$surl"
		[ "$status" = 401 ] || fail "status $status, not 401"
		what="$server-https, a wrong password"
		# shellcheck disable=SC2086
		get wrong $tls -u "alice:not-$password" "$surl"
		[ "$status" = 401 ] || fail "status $status, not 401"
		what="$server-https, alice's password"
		# shellcheck disable=SC2086
		get right $tls -u "alice:$password" "$surl"
		listing right
		grep -qxF REMOTE_USER=alice "$out/right" || fail "no REMOTE_USER=alice"
		basic=$(printf 'alice:%s' "$password" | base64)
		! grep -qF -e "$password" -e "$basic" "$out/right" || fail "en shows the password"
		# Debian's own site, over plain HTTP, runs the programs in
		# /usr/lib/cgi-bin for Apache and lighttpd: never en now.
		what="$server-https, over plain HTTP on Debian's site"
		get plain "http://127.0.0.1:$STOCK_PORT/cgi-bin/en?walk=$server"
		refused plain
	fi
fi

if [ $failed -ne 0 ]; then
	echo "the servers' logs:"
	server_logs
	exit 1
fi
echo "ok: the guide's steps for $server"
