#!/bin/sh
# scripts/inspect's warnings fire where they should and only there: each
# case runs en under a set-up made to trigger some warnings (or none),
# and the report must hold exactly those, and never a value it must hide.
set -eu
export LC_ALL=C
if [ $# -ne 1 ]; then
	echo "usage: inspect.sh EN" >&2
	exit 2
fi
en=$1
here=$(cd "$(dirname "$0")" && pwd)
inspect=$here/../../scripts/inspect
SRV_LIB=$here/../../servers
. "$SRV_LIB/lib.sh"
srv_need curl lighttpd apache2 busybox

# Values that a report must never show.
password=not-to-be-shown-7
secret=also-not-to-be-shown-9
credential=$(printf 'en:%s' "$password" | base64)

# lighttpd asking for a password, as the deployment guide sets it up, from
# a plain file here; $1 is the line that takes Authorization out, or not.
lighttpd_auth() {
	printf 'en:%s\n' "$password" >"$SRV_DIR/users"
	chmod 644 "$SRV_DIR/users"
	printf 'machine %s login en password %s\n' "$SRV_HOST" "$password" >"$SRV_DIR/netrc"
	srv_lighttpd 'server.modules += ("mod_auth", "mod_authn_file", "mod_setenv")' \
		'auth.backend = "plain"' \
		"auth.backend.plain.userfile = \"$SRV_DIR/users\"" \
		'auth.require = ( "/cgi-bin/en" => ( "method" => "basic", "realm" => "en", "require" => "valid-user" ) )' \
		"$@"
	netrc=$SRV_DIR/netrc
}

# busybox httpd started as it is when one forgets `env -i`: with an
# environment of its own, here a PATH and a secret.
busybox_env() {
	srv_render "$SRV_LIB/busybox-httpd.conf.in" "$SRV_DIR/httpd.conf"
	srv_start busybox busybox_env_spawn
}
busybox_env_spawn() {
	_as=
	! srv_as_root || _as="-u www-data:www-data"
	# shellcheck disable=SC2086
	srv_spawn "$SRV_ERRORLOG" env -i PATH=/usr/bin:/bin "EN_SECRET=$secret" busybox httpd -f \
		-p "$SRV_ADDR:$SRV_PORT" -h "$SRV_ROOT" -c "$SRV_DIR/httpd.conf" $_as
}

strip_auth='setenv.set-request-header = ( "Authorization" => "" )'

# Each case: a name, what starts the server, the exit status, and the
# warnings the report holds, one fragment of each per line.
run_case() {
	case $1 in
	apache)
		start="srv_apache event" status=0 warnings=
		;;
	lighttpd-auth-stripped)
		start="lighttpd_auth '$strip_auth'" status=0 warnings=
		;;
	lighttpd-auth)
		start=lighttpd_auth status=1
		warnings='the Authorization header reaches en'
		;;
	lighttpd-short-posts)
		start="srv_lighttpd 'server.modules += (\"mod_setenv\")' '$strip_auth' 'server.max-request-size = 64'"
		status=1
		warnings='a POST came back cut or failed: POST of 1 MiB (refused: 413)'
		;;
	busybox-env)
		start=busybox_env status=1
		warnings='own environment (values not shown): EN_SECRET
SERVER_NAME is absent from the GET
SERVER_PORT is absent from the GET'
		;;
	esac
	srv_init
	srv_site "$en"
	netrc=
	eval "$start"
	got=0
	"$inspect" ${netrc:+--netrc-file "$netrc"} "$SRV_URL" >"$SRV_DIR/report" 2>&1 || got=$?
	failed=0
	[ "$got" = "$status" ] || { echo "FAIL $1: exit $got, not $status"; failed=1; }
	# The warnings, each on one line again.
	sed -n '/^Warnings$/,$p' "$SRV_DIR/report" | sed 1d | awk '
		/^    / { sub(/^ +/, " "); line = line $0; next }
		line != "" { print line }
		{ line = $0 }
		END { if (line != "") print line }
	' >"$SRV_DIR/warnings"
	expected=$(printf '%s\n' "$warnings" | grep -c . || true)
	[ "$(wc -l <"$SRV_DIR/warnings")" -eq "$expected" ] || {
		echo "FAIL $1: $expected warnings expected"
		failed=1
	}
	printf '%s\n' "$warnings" | while read -r w; do
		[ -z "$w" ] || grep -qF -- "$w" "$SRV_DIR/warnings" || echo "FAIL $1: no warning: $w"
	done | grep . && failed=1
	if grep -qF -e "$password" -e "$credential" -e "$secret" "$SRV_DIR/report"; then
		echo "FAIL $1: the report shows what it must hide"
		failed=1
	fi
	[ $failed -eq 0 ] || { cat "$SRV_DIR/report"; exit 1; }
	echo "ok: $1"
}

failed=0
for name in apache lighttpd-auth-stripped lighttpd-auth lighttpd-short-posts busybox-env; do
	(run_case "$name") || failed=1
done

# An address that answers, but not with en, is said to be none (status 2).
(
	srv_init
	srv_site "$en"
	srv_lighttpd
	got=0
	"$inspect" "http://$SRV_ADDR:$SRV_PORT/ready.txt" >"$SRV_DIR/report" 2>&1 || got=$?
	if [ $got -ne 2 ] || ! grep -q 'is not an en' "$SRV_DIR/report"; then
		echo "FAIL not an en: exit $got"
		cat "$SRV_DIR/report"
		exit 1
	fi
	echo "ok: not an en"
) || failed=1
exit $failed
