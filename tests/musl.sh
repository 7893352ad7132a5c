#!/bin/sh
# Configures en with glibc named where musl belongs, whole or in part: the
# build must refuse and say which part is not musl, since it would
# otherwise link glibc statically and call it musl.
set -eu
if [ $# -ne 6 ]; then
	echo "usage: musl.sh CMAKE GENERATOR SOURCE MUSL_INCLUDE_DIR MUSL_LIBC CXX" >&2
	exit 2
fi
cmake=$1 generator=$2 source=$3 musl_include=$4 musl_libc=$5 cxx=$6
glibc_include=/usr/include
# As CMake shows it, without the compiler's ../ steps.
glibc_libc=$("$cxx" -print-file-name=libc.a)
glibc_libc=$(cd "$(dirname "$glibc_libc")" && pwd -P)/libc.a
if [ ! -f "$glibc_libc" ] || [ ! -f "$glibc_include/stdio.h" ]; then
	echo "musl.sh: no glibc headers and libc.a to try"
	exit 77
fi

tmp_name=musl
. "$(dirname "$0")/tmp.sh"

failed=0
n=0
# Each line: the headers and the libc.a given, and what the refusal says.
while IFS='|' read -r include lib says; do
	n=$((n + 1))
	if "$cmake" -S "$source" -B "$dir/$n" -G "$generator" -DBUILD_TESTING=OFF -DEN_MUSL=ON \
		-DCMAKE_CXX_COMPILER="$cxx" -DMUSL_INCLUDE_DIR="$include" -DMUSL_LIBC="$lib" \
		>"$dir/$n.log" 2>&1; then
		echo "musl.sh: configured with $include and $lib"
		failed=1
		continue
	fi
	# CMake wraps its messages: compare them as one line.
	said=$(tr -s ' \n' '  ' <"$dir/$n.log")
	for part in "$says" "-DMUSL_INCLUDE_DIR=" "-DMUSL_LIBC="; do
		case $said in *"$part"*) ;; *)
			echo "musl.sh: with $include and $lib, no \"$part\" in:"
			cat "$dir/$n.log"
			failed=1
			;;
		esac
	done
done <<EOF
$glibc_include|$glibc_libc|$glibc_include does not hold musl's headers
$musl_include|$glibc_libc|$glibc_libc is glibc's libc.a, not musl's
$glibc_include|$musl_libc|$glibc_include does not hold musl's headers
EOF
exit "$failed"
