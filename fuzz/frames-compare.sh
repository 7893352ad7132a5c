#!/bin/sh
# en's decision on every HTTP/2 or WebSocket input of the corpus, set
# beside that of a Python implementation as a server: h2's for HTTP/2 (per
# stream its answer's status or the code it was reset with, then how the
# connection ended), wsproto's for WebSocket (the handshake's status, each
# message echoed and each pong, then how the connection ended). A
# disagreement fails unless fuzz/PROTOCOL-differences explains it, and so
# does an explanation that no committed input shows any more, so that the
# list says what en does now. Skipped where no python3 here has the
# reference.
#
#   frames-compare.sh h2|ws EN_DECIDE [DIR...]   # DIR: more inputs, a fuzz run's, say
set -eu
usage="usage: frames-compare.sh h2|ws EN_DECIDE [DIR...]"
[ $# -ge 2 ] || { echo "$usage" >&2; exit 2; }
# Each protocol: its reference's Python module and Debian package, and what
# en must take every committed input as.
case $1 in
h2) ref=h2 package=python3-h2 taken="HTTP/2" ;;
ws) ref=wsproto package=python3-wsproto taken="a WebSocket handshake" ;;
*) echo "$usage" >&2; exit 2 ;;
esac
proto=$1
here=$(cd "$(dirname "$0")" && pwd)
decide=$2
shift 2
tmp_name=$proto-compare
. "$here/../tests/tmp.sh"

# Debian's python3 has Debian's reference, whatever python3 comes first.
python=
for p in python3 /usr/bin/python3; do
	if "$p" -c "import $ref" 2>/dev/null; then
		python=$p
		break
	fi
done
if [ -z "$python" ]; then
	echo "skipped: no python3 here has $ref (scripts/need test installs $package)"
	exit 77
fi

find "$here/corpus" -name "$proto-*" -type f | sort >"$dir/committed"
for d in "$@"; do
	[ -d "$d" ] || { echo "frames-compare.sh: $d: no such folder" >&2; exit 2; }
done
: >"$dir/found"
[ $# -eq 0 ] || find "$@" -type f | sort >"$dir/found"
# The names have no spaces: the seeds' and libFuzzer's. en_decide passes
# over what en did not take as the protocol.
cat "$dir/committed" "$dir/found" | xargs "$decide" "--$proto" >"$dir/en"
cut -f 1 "$dir/en" | xargs "$python" "$here/$proto-decide.py" >"$dir/$ref"
# Every committed input is the protocol to en.
cut -f 1 "$dir/en" | sort | comm -23 "$dir/committed" - >"$dir/undecided"
if [ -s "$dir/undecided" ]; then
	echo "frames-compare.sh: inputs that en did not take as $taken:" >&2
	cat "$dir/undecided" >&2
	exit 1
fi

# Two decisions agree where their parts do, a part being a stream's, the
# handshake's, a message's or the connection's end, less why (the words in
# parentheses at its end).
# Where they part, the rest of each must match an explanation's two
# patterns whole.
cd "$dir"
awk -F '\t' -v here="$here/" -v committed="$dir/committed" -v differences="$here/$proto-differences" -v proto="$proto" -v ref="$ref" '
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
	if (NF != 3) { print proto "-differences:" FNR ": not EN, " toupper(ref) " and WHY"; ++wrong; next }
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
	said = sprintf("%s\n    en: %s\n    %s: %s", short($1), en[$1], ref, $2)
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
	printf "%s: %d agree, %d differ as explained\n", ref, agreed, explained
	for (k = 1; k <= n; ++k) {
		if (!shown[k]) {
			++wrong
			printf "UNUSED: no committed input shows what %s-differences explains: %s\n", proto, why[k]
			continue
		}
		printf "%s x%d: %s\n  e.g. %s\n", why[k] ~ /^bug:/ ? "KNOWN BUG" : "explained", used[k], why[k], example[k]
	}
	exit wrong > 0
}' "$here/$proto-differences" en "$ref"
