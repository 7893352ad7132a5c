#!/bin/sh
# Walks the deployment guide for one set-up, as a user on a fresh Debian
# 12 machine would: in a throwaway Debian root with a network of its own
# (a loopback that nothing else on this machine shares), every block the
# guide marks for the set-up is run or written in order, exactly as it
# stands, ports and addresses included; then the set-up is checked from
# outside. The root starts as a stock Debian with what the guide's apt-get
# install lines bring and nothing else (for the build, with what
# `scripts/need build` names, and the source tree); the commands' standard
# input holds a password: twice for htpasswd, which asks for it twice, and
# once in a block that runs curl, which reads all its input as the one
# password.
#
# A block follows a line `<!-- KIND: ... -->` in the guide:
#   run: SETUP...         shell commands, run as root from a folder that
#                         holds build/release/en (and en-listen, for the
#                         set-ups that run it); one that runs curl must
#                         show en's listing
#   start: SETUP...       a server that runs in the foreground: started in
#                         the background, and the walk goes on once it
#                         serves /var/www/en
#   file: PATH SETUP...   the contents of PATH; a second block for the same
#                         PATH in a set-up goes after the first
# SETUP is `build` for the build, SERVER for the set-up for this machine
# only, SERVER-https for the changes that open it to other machines over
# HTTPS, walked after it in the same root, apache-prefork for Apache's
# switch to the prefork MPM, walked after apache in a root of its own,
# lighttpd-own for the lighttpd with a configuration of its own, and
# SERVER-fastcgi for en's FastCGI mode under SERVER: en's socket must be
# the server's group's alone, and en must run as nobody; SERVER-http for
# en-listen's HTTP behind SERVER as a reverse proxy, where a block that
# runs curl must show the head that en was sent. A name that ends
# in -systemd marks a set-up's blocks under a running systemd, which
# systemd.sh walks in a booted machine, and this walk leaves out. Every
# file that a set-up writes, en included, must be named in its row of the
# guide's table "One set-up at a time".
set -eu
export LC_ALL=C

usage="usage: walk.sh build|apache|apache-prefork|lighttpd|lighttpd-own|nginx|busybox|python|apache-fastcgi|lighttpd-fastcgi|nginx-fastcgi|nginx-http|apache-http|haproxy-http|caddy-http EN GUIDE"
[ $# -eq 3 ] || { echo "$usage" >&2; exit 2; }
setup=$1 en=$2 guide=$3
case $setup in
build | apache | apache-prefork | lighttpd | lighttpd-own | nginx | busybox | python) ;;
apache-fastcgi | lighttpd-fastcgi | nginx-fastcgi) ;;
nginx-http | apache-http | haproxy-http | caddy-http) ;;
*) echo "$usage" >&2; exit 2 ;;
esac
server=${setup%-prefork}
[ -x "$en" ] || { echo "walk.sh: not a program: $en" >&2; exit 2; }
case $setup in *-http | *-fastcgi)
	listen=$(dirname "$en")/en-listen
	[ -x "$listen" ] || { echo "walk.sh: not a program: $listen" >&2; exit 2; } ;;
esac
[ -f "$guide" ] || { echo "walk.sh: no guide: $guide" >&2; exit 2; }
src=$(cd "$(dirname "$0")/../.." && pwd)

# The servers' set-up, for requests that go to this machine whatever
# proxy the shell names.
SRV_LIB=$src/servers
. "$SRV_LIB/lib.sh"
ROOT_LIB=$src/tests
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
awk -v dir="$blocks" -f "$src/tests/guide/blocks.awk" "$guide"
. "$src/tests/guide/lib.sh"

if [ "$setup" = build ]; then
	# shellcheck disable=SC2046 # one package a word
	root_base bookworm-need-build bookworm $("$src/scripts/need" --list build)
	root_enter bookworm-need-build
	mkdir -p "$ROOT/root/en"
	root_tree "$src" "$ROOT/root/en"
	mkdir "$ROOT/walk"
else
	# The proxies in front of en-listen come in a base of their own, so
	# that the servers' base stays as the other tests share it.
	base_name=$ROOT_SERVERS base_packages=$ROOT_SERVERS_PACKAGES
	case $setup in *-http) base_name=$ROOT_SERVERS-proxies base_packages="$base_packages haproxy caddy" ;; esac
	# shellcheck disable=SC2086 # one package a word
	root_base "$base_name" bookworm $base_packages
	root_enter "$base_name"
	mkdir -p "$ROOT/root/en/build/release" "$ROOT/walk"
	cp "$en" "$ROOT/root/en/build/release/en"
	[ -z "${listen:-}" ] || cp "$listen" "$ROOT/root/en/build/release/en-listen"
fi
# Debian's installer writes these names, which debootstrap leaves out;
# Caddy finds its own endpoint by them.
[ -e "$ROOT/etc/hosts" ] || printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$ROOT/etc/hosts"
root_net || {
	echo "skipped: the root can have no network of its own here (see above)"
	exit 77
}
# What htpasswd reads when it asks for the new password twice, and curl
# when it asks for it once.
password=walk-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')
printf '%s\n%s\n' "$password" "$password" >"$ROOT/walk/password"
printf '%s\n' "$password" >"$ROOT/walk/password.curl"

# The base has every server's packages; a stock machine has only what
# the guide's own apt-get install lines for this server bring, with their
# dependencies and recommendations, as apt would choose them on a fresh
# Debian. Everything else that the base added goes, so that a package the
# guide forgets to name is missing here too.
if [ "$setup" != build ]; then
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
fi

out=$ROOT_TMP/out
mkdir "$out"
work=$ROOT/walk
on=$ROOT

# The hooks of lib.sh. A block runs in a session of its own, with no
# terminal to ask on: what asks for a password reads it from standard
# input.
guide_run() {
	root_run setsid -w sh -c "cd /root/en && sh -eu /walk/$1 </walk/$2" >"$work/$1.log" 2>&1
}
guide_curl() {
	root_in_net curl "$@"
}
guide_pids() {
	root_pids "$ROOT"
}
# This run's token, in the folder the guide's server serves, tells it from
# anything else that might answer. In a subshell whose messages go
# nowhere, so that its end at clean-up is no news.
guide_start() {
	token=walk-$$-$1
	echo "$token" >"$ROOT/var/www/en/walk-ready.txt"
	chmod 644 "$ROOT/var/www/en/walk-ready.txt"
	(root_run sh -c "cd /root/en && exec sh -eu /walk/$1 >/walk/$1.log 2>&1" || true) 2>/dev/null &
	started=$!
	tries=0
	until [ "$(root_in_net curl -s --max-time 2 http://127.0.0.1:8080/walk-ready.txt)" = "$token" ]; do
		if [ $tries -ge 100 ] || ! srv_alive "$started"; then
			sed 's/^/  | /' "$ROOT/walk/$1.log"
			what="$setup: the guide's server"
			fail "it did not serve /var/www/en on port 8080"
			return 1
		fi
		sleep 0.1
		tries=$((tries + 1))
	done
}

# named SETUP: every file that SETUP wrote, and the en it installed, is in
# its row of the guide's table.
named() {
	what="$1, its row in the guide's table"
	unnamed "$1" >"$work/unnamed" || { fail "the guide's table has no row for it"; return 1; }
	[ ! -s "$work/unnamed" ] || fail "it does not name: $(tr '\n' ' ' <"$work/unnamed")"
}

server_logs() {
	for log in "$ROOT"/var/log/apache2/error.log "$ROOT"/var/log/lighttpd/*.log \
		"$ROOT"/var/log/nginx/error.log "$ROOT"/walk/*.log; do
		[ -s "$log" ] || continue
		sed "s|^|  ${log#"$ROOT"}: |" "$log" | tail -n 20
	done
}

https_checks() {
	what="$server-https, the key"
	mode=$(stat -c '%a %U %G' "$ROOT/etc/en/key.pem")
	[ "$mode" = "600 root root" ] || fail "$mode"
	what="$server-https, the password file"
	mode=$(stat -c '%a %U %G' "$ROOT/etc/en/htpasswd")
	[ "$mode" = "640 root www-data" ] || fail "$mode"
	# As another machine asks: by the name that the certificate gives.
	name=$(root_run hostname)
	surl="https://$name:8443/cgi-bin/en?walk=$setup"
	tls="--cacert $ROOT/etc/en/cert.pem --resolve $name:8443:127.0.0.1"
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
	# The port serves en alone: neither Debian's site nor another program
	# of the CGI folder, with the password or without.
	for path in / /index.html /cgi-bin/other; do
		what="$server-https, $path"
		# shellcheck disable=SC2086
		get alone $tls -u "alice:$password" "https://$name:8443$path"
		case $status in 4??) ;; *) fail "status $status, not refused" ;; esac
	done
	# Over plain HTTP en is refused, on Debian's site too, and nothing
	# listens on port 443 that the HTTPS module may have opened.
	what="$server-https, over plain HTTP on Debian's site"
	get plain "http://127.0.0.1/cgi-bin/en?walk=$setup"
	refused plain
	what="$server-https, plain HTTP on port 443"
	get plain443 "http://127.0.0.1:443/"
	[ "$status" = 000 ] || fail "status $status: something answers plain HTTP there"
}

build_checks() {
	what="build, configure"
	grep -q 'the tests are off' "$ROOT"/walk/*.log ||
		fail "the build did not say that the tests are off without GoogleTest"
	what="build, build/release/en"
	printf 'Content-Type: text/plain\n\nA=1\n' >"$out/want"
	root_run env -i A=1 /root/en/build/release/en >"$out/got" 2>&1 || fail "it failed"
	cmp -s "$out/want" "$out/got" || fail "it answered: $(cat "$out/got")"
}

if [ "$setup" = build ]; then
	walk build && build_checks
elif walk "$server" && named "$server"; then
	case $server in
	haproxy-http | caddy-http) http_checks "$server" "${server%-http}" ;;
	*-http) http_checks "$server" www-data ;;
	*) local_checks "$server" "$server" nobody ;;
	esac
	if [ "$setup" = apache-prefork ]; then
		[ $failed -ne 0 ] || ! { walk apache-prefork && named apache-prefork; } ||
			local_checks apache-prefork apache nobody
	elif [ $failed -eq 0 ] && has "$server-https"; then
		# Another program in the CGI folder, which the HTTPS port must not
		# run.
		case $server in
		apache | lighttpd) cp "$en" "$ROOT/usr/lib/cgi-bin/other" ;;
		esac
		! { walk "$server-https" && named "$server-https"; } || https_checks
	fi
fi

if [ $failed -ne 0 ]; then
	echo "the servers' logs:"
	server_logs
	exit 1
fi
echo "ok: the guide's steps for $setup"
