#!/bin/sh
# Checks what a release binary (en or en-listen, the target of its name)
# must be on every architecture: static, with no interpreter and no
# library to load, RELRO, a stack that cannot run code, stripped, and the
# same bytes when built again in another folder.
set -eu
if [ $# -lt 5 ] || [ $# -gt 6 ]; then
	echo "usage: binary.sh READELF CMAKE GENERATOR SOURCE PROGRAM [TOOLCHAIN]" >&2
	exit 2
fi
readelf=$1 cmake=$2 generator=$3 source=$4 program=$5 toolchain=${6:-}
target=$(basename "$program")

status=0
bad() {
	echo "binary.sh: $program $*" >&2
	status=1
}
headers=$("$readelf" -lW "$program")
if echo "$headers" | grep -q '^ *INTERP '; then bad "names an interpreter"; fi
if "$readelf" -dW "$program" | grep -q '(NEEDED)'; then bad "needs a shared library"; fi
if ! echo "$headers" | grep -q '^ *GNU_RELRO '; then bad "has no RELRO segment"; fi
if ! echo "$headers" | grep -Eq '^ *GNU_STACK .* RW +0x'; then
	bad "has an executable stack, or no GNU_STACK to say it has none"
fi
if "$readelf" -SW "$program" | grep -q ' \.symtab '; then bad "is not stripped"; fi

tmp_name=binary
. "$(dirname "$0")/tmp.sh"
if "$cmake" -S "$source" -B "$dir/build" -G "$generator" -DCMAKE_BUILD_TYPE=Release \
	${toolchain:+"-DCMAKE_TOOLCHAIN_FILE=$toolchain"} -DEN_MUSL=ON -DBUILD_TESTING=OFF \
	>"$dir/log" 2>&1 && "$cmake" --build "$dir/build" --target "$target" >>"$dir/log" 2>&1; then
	cmp "$program" "$dir/build/$target" || bad "differs from the same build in $dir"
else
	cat "$dir/log" >&2
	bad "could not be built again"
fi
[ "$status" -ne 0 ] || echo "$program: static, no interpreter, no NEEDED, RELRO, no executable stack, stripped, $(sha256sum <"$program" | cut -c1-16)... when built twice"
exit "$status"
