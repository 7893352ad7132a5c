#!/bin/sh
# Checks what the release binary must be on every architecture: static,
# with no interpreter and no library to load, RELRO, a stack that cannot
# run code, stripped, and the same bytes when built again in another
# folder.
set -eu
if [ $# -lt 5 ] || [ $# -gt 6 ]; then
	echo "usage: binary.sh READELF CMAKE GENERATOR SOURCE EN [TOOLCHAIN]" >&2
	exit 2
fi
readelf=$1 cmake=$2 generator=$3 source=$4 en=$5 toolchain=${6:-}

status=0
bad() {
	echo "binary.sh: $en $*" >&2
	status=1
}
headers=$("$readelf" -lW "$en")
if echo "$headers" | grep -q '^ *INTERP '; then bad "names an interpreter"; fi
if "$readelf" -dW "$en" | grep -q '(NEEDED)'; then bad "needs a shared library"; fi
if ! echo "$headers" | grep -q '^ *GNU_RELRO '; then bad "has no RELRO segment"; fi
if ! echo "$headers" | grep -Eq '^ *GNU_STACK .* RW +0x'; then
	bad "has an executable stack, or no GNU_STACK to say it has none"
fi
if "$readelf" -SW "$en" | grep -q ' \.symtab '; then bad "is not stripped"; fi

tmp_name=binary
. "$(dirname "$0")/tmp.sh"
if "$cmake" -S "$source" -B "$dir/build" -G "$generator" -DCMAKE_BUILD_TYPE=Release \
	${toolchain:+"-DCMAKE_TOOLCHAIN_FILE=$toolchain"} -DEN_MUSL=ON -DBUILD_TESTING=OFF \
	>"$dir/log" 2>&1 && "$cmake" --build "$dir/build" --target en >>"$dir/log" 2>&1; then
	cmp "$en" "$dir/build/en" || bad "differs from the same build in $dir"
else
	cat "$dir/log" >&2
	bad "could not be built again"
fi
[ "$status" -ne 0 ] || echo "$en: static, no interpreter, no NEEDED, RELRO, no executable stack, stripped, $(sha256sum <"$en" | cut -c1-16)... when built twice"
exit "$status"
