#!/bin/sh
# Runs the fuzz target for a bounded time from the seed corpus; new inputs
# and any crash land in FOUND.
set -eu
if [ $# -ne 4 ]; then
	echo "usage: fuzz/run.sh FUZZER FOUND CORPUS SECONDS" >&2
	exit 2
fi
mkdir -p "$2/corpus"
exec "$1" -max_total_time="$4" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
	-artifact_prefix="$2/" "$2/corpus" "$3"
