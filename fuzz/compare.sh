#!/bin/sh
# en's decision on every HTTP input of the corpus, set beside those of two
# strict parsers, h11 and llhttp: per request, accepted and with which
# body framing, then refused, waiting for more, or between requests. A
# disagreement fails unless fuzz/http-differences explains it, and so
# does an explanation that no committed input shows any more, so that the
# list says what en does now. A reference that this machine lacks is
# skipped, and the test too when both are.
#
#   compare.sh EN_DECIDE [DIR...]   # DIR: more inputs, a fuzz run's, say
set -eu
if [ $# -lt 1 ]; then
	echo "usage: compare.sh EN_DECIDE [DIR...]" >&2
	exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
decide=$1
shift
tmp_name=compare
. "$here/../tests/tmp.sh"

# Debian's python3 has Debian's h11, whatever python3 comes first.
python=
for p in python3 /usr/bin/python3; do
	if "$p" -c 'import h11' 2>/dev/null; then
		python=$p
		break
	fi
done
refs=
if [ -n "$python" ]; then
	refs=h11
else
	echo "h11 skipped: no python3 here has it (scripts/need test installs python3-h11)"
fi
if command -v node >/dev/null 2>&1 &&
	node --no-deprecation -e "process.binding('http_parser').HTTPParser.kLenientNone" 2>/dev/null; then
	refs="$refs llhttp"
else
	echo "llhttp skipped: no node here, or one without its HTTP parser's binding"
fi
if [ -z "$refs" ]; then
	echo "skipped: neither h11 nor Node's llhttp is here to compare with"
	exit 77
fi

# Of the inputs en_decide passes over those that are not HTTP.
find "$here/corpus" -name 'http-*' -type f | sort >"$dir/committed"
for d in "$@"; do
	[ -d "$d" ] || { echo "compare.sh: $d: no such folder" >&2; exit 2; }
done
: >"$dir/found"
[ $# -eq 0 ] || find "$@" -type f | sort >"$dir/found"
# The names have no spaces: the seeds' and libFuzzer's.
cat "$dir/committed" "$dir/found" | xargs "$decide" >"$dir/en"
cut -f 1 "$dir/en" >"$dir/inputs"
for r in $refs; do
	case $r in
	h11) xargs "$python" "$here/decide-h11.py" <"$dir/inputs" >"$dir/h11" ;;
	llhttp) xargs node "$here/decide-llhttp.js" <"$dir/inputs" >"$dir/llhttp" ;;
	esac
done

# Two decisions agree where their parts do, a part being an answer's
# framing, "close", "open", "more" or "refused" (whatever each says of
# why). Where they part, the rest of each must match an explanation's
# two patterns whole.
cd "$dir"
# shellcheck disable=SC2086 # the references' names are words
awk -F '\t' -v refs="$refs" -v here="$here/" -v committed="$dir/committed" \
	-v differences="$here/http-differences" '
function parts(s, p,   n, i, k) {
	n = split(s, p, "; ")
	# A refusal ends a decision, whatever its reason holds.
	for (i = 1; i < n; ++i)
		if (p[i] ~ /^refused /) {
			for (k = i + 1; k <= n; ++k) p[i] = p[i] "; " p[k]
			return i
		}
	return n
}
# A part, less what en_decide marks it with.
function key(part) {
	if (part ~ /^(refused|more) /) return substr(part, 1, index(part, " ") - 1)
	sub(/ \(.*\)$/, "", part)
	return part
}
function rest(p, from, n,   s, i) {
	s = p[from]
	for (i = from + 1; i <= n; ++i) s = s "; " p[i]
	return s
}
function short(path) { return index(path, here) == 1 ? substr(path, length(here) + 1) : path }
BEGIN {
	while ((getline line < committed) > 0) is_committed[line] = 1
	nrefs = split(refs, ref, " ")
}
FILENAME == differences {
	if ($0 ~ /^#/ || $0 == "") next
	if (NF != 4) { print "http-differences:" FNR ": not REFERENCE, EN, THEIRS and WHY"; ++wrong; next }
	++n
	who[n] = $1; mine[n] = "^(" $2 ")$"; theirs[n] = "^(" $3 ")$"; why[n] = $4
	next
}
FILENAME == "en" { en[$1] = $2; next }
{
	r = FILENAME
	if ($2 == "proxy") { ++skipped[r]; next }
	a = parts(en[$1], E)
	b = parts($2, T)
	for (i = 1; i <= a && i <= b && key(E[i]) == key(T[i]); ++i) {}
	es = rest(E, i, a)
	ts = rest(T, i, b)
	# en_decide marks a request that en framed by one of two lengths, or
	# as chunked where chunked was not the last coding: nothing explains
	# that, even where a parser does the same.
	framed_wrong = en[$1] ~ /\((Content-Length values differ|Transfer-Encoding.s last coding is not chunked)\)/
	if (i > a && i > b && !framed_wrong) { ++agreed[r]; next }
	for (k = framed_wrong ? n + 1 : 1; k <= n; ++k)
		if ((who[k] == r || who[k] == "*") && es ~ mine[k] && ts ~ theirs[k]) break
	said = sprintf("%s\n    en:     %s\n    %-7s %s", short($1), en[$1], r ":", $2)
	if (k > n) {
		++wrong
		printf "UNEXPLAINED, differing from part %d on: %s\n", i, said
		next
	}
	++explained[r]
	++used[k]
	# An example that the tree holds, where there is one.
	if ($1 in is_committed) {
		if (!shown[k]++) example[k] = said
	} else if (!(k in example)) {
		example[k] = said
	}
}
END {
	for (j = 1; j <= nrefs; ++j) {
		r = ref[j]
		ran[r] = 1
		printf "%s: %d agree, %d differ as explained, %d not compared (a PROXY header cut short or malformed: en'"'"'s alone to judge)\n",
			r, agreed[r], explained[r], skipped[r]
	}
	for (k = 1; k <= n; ++k) {
		# What either reference shows is checked only where both ran.
		if (who[k] == "*" ? nrefs < 2 : !(who[k] in ran)) continue
		if (!shown[k]) {
			++wrong
			printf "UNUSED: no committed input shows what http-differences explains: %s\n", why[k]
			continue
		}
		printf "%s (%s) x%d: %s\n  e.g. %s\n", why[k] ~ /^bug:/ ? "KNOWN BUG" : "explained", who[k], used[k], why[k], example[k]
	}
	exit wrong > 0
}' "$here/http-differences" en $refs
