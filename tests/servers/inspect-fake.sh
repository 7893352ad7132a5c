#!/bin/sh
# scripts/inspect against a made-up en that lies as each case says: the
# report must hold the case's lines and end with its exit status, and no
# report may hold a control byte, a secret or a file name from a `*`; no
# run may take a minute or leave a file behind.
set -eu
export LC_ALL=C
if [ $# -ne 0 ]; then
	echo "usage: inspect-fake.sh" >&2
	exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
inspect=$here/../../scripts/inspect
SRV_LIB=$here/../../servers
. "$SRV_LIB/lib.sh"
srv_need curl python3 timeout

password=not-to-be-shown-7
secret=also-not-to-be-shown-9
credential=$(printf 'en:%s' "$password" | base64)
FAKE_PASSWORD=$password FAKE_SECRET=$secret
export FAKE_PASSWORD FAKE_SECRET
real_awk=$(command -v awk)
timeout=$(command -v timeout)

# Each case: its name; what the fake does (fake-en.py's words, or -); the
# checker's arguments before the URL (@NETRC@ a netrc file, @CA@ the
# fake's certificate), or -; the exit status; and lines the report must
# hold, separated by " && ". Three are no words of the fake's:
# "awk-fails" puts an awk that fails in its report step first on PATH,
# "no-curl" leaves curl out of PATH, and "userinfo" puts a user and
# password in the URL.
cases='
honest	-	-	0	X-En-Long: 6000 bytes              kept whole
escape	escape	-	1	  HTTP_ACCEPT                        `*/*\x1B[2J` && 11 answers begin with lines that are no element, left out (11 in all)
escape-type	escape-type	-	2	is not an en: a GET with a query answers 200 `text/html\x1B]0;owned\x07 *`
endless	endless	-	1	Host: example.com                  cut by the checker: more than 8 MiB && were cut by the checker: Host: example.com
trickle	trickle	--max-time 3	1	X_En_Under: u                      not sent: the checker'"'"'s deadline of 3 s had passed && deadline of 3 s (--max-time) passed before these probes were answered: X-En-Twice
huge	huge	-	0	HTTP_USER_AGENT                    `en-inspect (get)xxxx && ... (3000016 bytes)
proxy	proxy	-	1	HTTP_PROXY                         may be the server'"'"'s own (value not shown) && (values not shown): HTTP_PROXY
flood	flood	-	1	answers of more than 10000 elements were read only that far: get, repeated
plain	plain	-	2	is not an en: a GET with a query answers 200 `text/plain`, without the query in a listing
multiline	multiline	-	1	  PATH A-B EN_NOTE GATEWAY_INTERFACE && PATH                               `/usr/bin:/bin` && (values not shown): A-B EN_NOTE
bare	bare	-	1	QUERY_STRING is absent when the query is empty && CONTENT_LENGTH is absent from a POST && CONTENT_TYPE is absent from a POST
short	wrong-length cut-long	-	1	POST of 1 MiB                      CONTENT_LENGTH `7` && X-En-Long: 6000 bytes              cut to 4000 bytes
auth	auth	--netrc-file @NETRC@	0	Authorization: Basic (made up)     refused: 401 && REMOTE_USER                        `en`
auth-silent	auth-silent	--netrc-file @NETRC@	1	AUTH_TYPE is absent after authentication && REMOTE_USER is absent after authentication
auth-unasked	auth	-	2	it asks for a password: give one in a netrc file, with --netrc-file FILE
path500	path500	-	1	a GET with a path after the program answers 500 `text/html`: the report is of a GET without one
tls	tls	-	2	for a self-signed certificate, give its authority with --cacert FILE
tls-cacert	tls	--cacert @CA@	0	en at https://127.0.0.1:
userinfo	userinfo	-	2	no user or password in the URL
awk-fails	awk-fails	-	2	inspect: awk failed (exit 2): awk: out of memory
no-curl	no-curl	-	2	inspect: needs curl
help	-	--help	0	usage: inspect [--netrc-file FILE]
'

run_case() {
	name=$1 words=$2 args=$3 want=$4 lines=$5
	srv_init
	[ "$words" != - ] || words=
	# Paths with a space and a backslash, as a user's may have.
	folder="$SRV_DIR/a b\\c"
	mkdir "$folder" "$folder/tmp"
	printf 'machine 127.0.0.1 login en password %s\n' "$password" >"$folder/the netrc"
	case " $words " in
	*" tls "*)
		command -v openssl >/dev/null || { echo "skipped: $name: no openssl (scripts/need servers installs it)"; exit 0; }
		openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 \
			-addext subjectAltName=IP:127.0.0.1 -keyout "$SRV_DIR/key.pem" \
			-out "$SRV_DIR/cert.pem" 2>/dev/null
		scheme=https
		;;
	*) scheme=http ;;
	esac
	# shellcheck disable=SC2086 # the fake's words
	start_fake $words
	url=$scheme://127.0.0.1:$port/cgi-bin/en
	case " $words " in
	*" userinfo "*) url=$scheme://en:$password@127.0.0.1:$port/cgi-bin/en ;;
	esac
	case " $words " in
	*" awk-fails "*)
		mkdir "$SRV_DIR/bin"
		printf '#!/bin/sh\ncase "$*" in *mode=report*) echo "awk: out of memory" >&2; exit 2 ;; esac\nexec %s "$@"\n' \
			"$real_awk" >"$SRV_DIR/bin/awk"
		chmod 755 "$SRV_DIR/bin/awk"
		path=$SRV_DIR/bin:$PATH
		;;
	*" no-curl "*)
		mkdir "$SRV_DIR/bin"
		for tool in awk head tail tr wc sed grep date mktemp cat rm mv; do
			ln -s "$(command -v "$tool")" "$SRV_DIR/bin/$tool"
		done
		path=$SRV_DIR/bin
		;;
	*) path=$PATH ;;
	esac
	set --
	if [ "$args" != - ]; then
		for a in $args; do
			case $a in
			@NETRC@) a="$folder/the netrc" ;;
			@CA@) a=$SRV_DIR/cert.pem ;;
			esac
			set -- "$@" "$a"
		done
	fi
	# In a folder with a file, which a `*` left unquoted would name.
	: >"$folder/GLOBBED"
	got=0
	(cd "$folder" && PATH=$path TMPDIR="$folder/tmp" "$timeout" 60 "$inspect" "$@" "$url") \
		>"$SRV_DIR/report" 2>&1 || got=$?
	failed=0
	[ "$got" = "$want" ] || { echo "FAIL $name: exit $got, not $want"; failed=1; }
	# The report with its long lines, which go on indented, joined again.
	awk '/^    / { sub(/^ +/, " "); line = line $0; next }
		NR > 1 { print line }
		{ line = $0 }
		END { print line }' "$SRV_DIR/report" >"$SRV_DIR/joined"
	printf '%s\n' "$lines" | awk '{ gsub(/ && /, "\n"); print }' >"$SRV_DIR/lines"
	while IFS= read -r line; do
		grep -qF -- "$line" "$SRV_DIR/joined" || { echo "FAIL $name: no line with: $line"; failed=1; }
	done <"$SRV_DIR/lines"
	if tr -d '\n' <"$SRV_DIR/report" | grep -q '[[:cntrl:]]'; then
		echo "FAIL $name: a control byte reaches the terminal"
		failed=1
	fi
	if grep -qF -e "$password" -e "$credential" -e "$secret" -e GLOBBED "$SRV_DIR/report"; then
		echo "FAIL $name: the report shows what it must not"
		failed=1
	fi
	if [ -n "$(ls -A "$folder/tmp")" ]; then
		echo "FAIL $name: the checker left files behind"
		failed=1
	fi
	[ $failed -eq 0 ] || { tr -d '\033' <"$SRV_DIR/report" | head -c 6000; exit 1; }
	echo "ok: $name"
}

# Starts the fake with WORDS; sets url.
start_fake() {
	# shellcheck disable=SC2086 # the fake's words
	srv_spawn "$SRV_DIR/fake.log" python3 "$here/fake-en.py" "$SRV_DIR/port" "$@"
	tries=0
	until [ -s "$SRV_DIR/port" ]; do
		srv_alive "$SRV_PID" && [ $tries -lt 300 ] || { cat "$SRV_DIR/fake.log"; srv_fail "the fake did not start"; }
		sleep 0.05
		tries=$((tries + 1))
	done
	port=$(cat "$SRV_DIR/port")
}

failed=0
while IFS='	' read -r name words args want lines; do
	[ -n "$name" ] || continue
	(run_case "$name" "$words" "$args" "$want" "$lines") </dev/null || failed=1
done <<EOF
$cases
EOF

# TERM stops it at once, and the request under way with it: no curl
# is left asking the fake.
(
	srv_init
	start_fake silent
	"$inspect" "http://127.0.0.1:$port/cgi-bin/en" >"$SRV_DIR/report" 2>&1 &
	checker=$!
	sleep 1
	kill -TERM "$checker"
	# The fake stays silent for a minute, and curl's low-speed limit is
	# 10 s: well before either, the checker must be gone.
	tries=0
	while srv_alive "$checker" && [ $tries -lt 30 ]; do
		sleep 0.1
		tries=$((tries + 1))
	done
	stuck=$(srv_alive "$checker" && echo "still running after 3 s" || true)
	got=0
	wait "$checker" || got=$?
	left=$(ps -eo args | grep -F "127.0.0.1:$port/" | grep '^curl' || true)
	if [ "$got" != 143 ] || [ -n "$stuck$left" ]; then
		echo "FAIL stopped: exit $got $stuck; left running: $left"
		exit 1
	fi
	echo "ok: stopped"
) || failed=1
exit $failed
