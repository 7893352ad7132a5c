#!/bin/sh
# en's decision on every WebSocket input of the corpus, set beside that
# of Python's wsproto as a server: the handshake's status, each message
# echoed and each pong, then how the connection ended. A disagreement
# fails unless fuzz/ws-differences explains it, and so does an
# explanation that no committed input shows any more, so that the list
# says what en does now. Skipped where no python3 here has wsproto.
#
#   ws-compare.sh EN_DECIDE [DIR...]   # DIR: more inputs, a fuzz run's, say
set -eu
if [ $# -lt 1 ]; then
	echo "usage: ws-compare.sh EN_DECIDE [DIR...]" >&2
	exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
decide=$1
shift
tmp_name=ws-compare
. "$here/../tests/tmp.sh"

# Debian's python3 has Debian's wsproto, whatever python3 comes first.
python=
for p in python3 /usr/bin/python3; do
	if "$p" -c 'import wsproto' 2>/dev/null; then
		python=$p
		break
	fi
done
if [ -z "$python" ]; then
	echo "skipped: no python3 here has wsproto (scripts/need test installs python3-wsproto)"
	exit 77
fi

find "$here/corpus" -name 'ws-*' -type f | sort >"$dir/committed"
for d in "$@"; do
	[ -d "$d" ] || { echo "ws-compare.sh: $d: no such folder" >&2; exit 2; }
done
: >"$dir/found"
[ $# -eq 0 ] || find "$@" -type f | sort >"$dir/found"
# The names have no spaces: the seeds' and libFuzzer's. en_decide --ws
# passes over what is no WebSocket handshake.
cat "$dir/committed" "$dir/found" | xargs "$decide" --ws >"$dir/en"
cut -f 1 "$dir/en" | xargs "$python" "$here/ws-decide.py" >"$dir/wsproto"
# Every committed input is a WebSocket handshake to en.
cut -f 1 "$dir/en" | sort | comm -23 "$dir/committed" - >"$dir/undecided"
if [ -s "$dir/undecided" ]; then
	echo "ws-compare.sh: inputs that en did not take as a WebSocket handshake:" >&2
	cat "$dir/undecided" >&2
	exit 1
fi

# Two decisions agree where their parts do, a part being the handshake's
# status, a message, a pong or the connection's end, less why (the words in parentheses at its end).
# Where they part, the rest of each must match an explanation's two
# patterns whole.
cd "$dir"
awk -F '\t' -v here="$here/" -v committed="$dir/committed" -v differences="$here/ws-differences" '
function key(part) {
	sub(/ \(.*\)$/, "", part)
	return part
}
function rest(p, from, n,   s, i) {
	s = p[from]
	for (i = from + 1; i <= n; ++i) s = s "; " p[i]
	return s
}
function short(path) { return index(path, here) == 1 ? substr(path, length(here) + 1) : path }
BEGIN { while ((getline line < committed) > 0) is_committed[line] = 1 }
FILENAME == differences {
	if ($0 ~ /^#/ || $0 == "") next
	if (NF != 3) { print "ws-differences:" FNR ": not EN, WSPROTO and WHY"; ++wrong; next }
	++n
	mine[n] = "^(" $1 ")$"; theirs[n] = "^(" $2 ")$"; why[n] = $3
	next
}
FILENAME == "en" { en[$1] = $2; next }
{
	a = split(en[$1], E, "; ")
	b = split($2, T, "; ")
	for (i = 1; i <= a && i <= b && key(E[i]) == key(T[i]); ++i) {}
	if (i > a && i > b) { ++agreed; next }
	# The rest from the first part that differs, why and all, so that an
	# explanation sees the refusal that led to an end.
	for (i = 1; E[i] == T[i]; ++i) {}
	es = rest(E, i, a)
	ts = rest(T, i, b)
	for (k = 1; k <= n; ++k)
		if (es ~ mine[k] && ts ~ theirs[k]) break
	said = sprintf("%s\n    en: %s\n    wsproto: %s", short($1), en[$1], $2)
	if (k > n) {
		++wrong
		printf "UNEXPLAINED, differing from part %d on: %s\n", i, said
		next
	}
	++explained
	++used[k]
	# An example that the tree holds, where there is one.
	if ($1 in is_committed) {
		if (!shown[k]++) example[k] = said
	} else if (!(k in example)) {
		example[k] = said
	}
}
END {
	printf "wsproto: %d agree, %d differ as explained\n", agreed, explained
	for (k = 1; k <= n; ++k) {
		if (!shown[k]) {
			++wrong
			printf "UNUSED: no committed input shows what ws-differences explains: %s\n", why[k]
			continue
		}
		printf "%s x%d: %s\n  e.g. %s\n", why[k] ~ /^bug:/ ? "KNOWN BUG" : "explained", used[k], why[k], example[k]
	}
	exit wrong > 0
}' "$here/ws-differences" en wsproto
