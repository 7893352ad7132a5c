#!/bin/sh
# en's decoding of every header block of fuzz/hpack-corpus, and of the
# inputs in each DIR, set beside Python's hpack's by hpack-compare.py.
#
#   hpack-compare.sh EN_HPACK_DECODE [DIR...]   # DIR: a fuzz run's, say
set -eu
if [ $# -lt 1 ]; then
	echo "usage: hpack-compare.sh EN_HPACK_DECODE [DIR...]" >&2
	exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
decode=$1
shift
# Debian's python3 has Debian's hpack, whatever python3 comes first.
python=
for p in python3 /usr/bin/python3; do
	if "$p" -c 'import hpack' 2>/dev/null; then
		python=$p
		break
	fi
done
if [ -z "$python" ]; then
	echo "skipped: no python3 here has hpack (scripts/need test installs python3-hpack)"
	exit 77
fi
# The names have no spaces: the corpus's and libFuzzer's.
find "$here/hpack-corpus" "$@" -type f | sort | xargs "$decode" |
	"$python" "$here/hpack-compare.py" "$here/hpack-differences"
