# The median, the lowest and the highest of a list of numbers, for the
# benchmarks' tables: awk "$bench_stats"' ... '.
# shellcheck disable=SC2034 # used by the scripts that source this file
bench_stats='
	function sorted(list, v,   k, i, j, t) {
		k = split(list, v, " ")
		for (i = 2; i <= k; i++)
			for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; j--) {
				t = v[j]; v[j] = v[j - 1]; v[j - 1] = t
			}
		return k
	}
	function median(list,   v, k) {
		k = sorted(list, v)
		return k % 2 ? v[(k + 1) / 2] : (v[k / 2] + v[k / 2 + 1]) / 2
	}
	function low(list,   v) { sorted(list, v); return v[1] }
	function spread(list, format,   v, k) {
		k = sorted(list, v)
		return sprintf(format "-" format, v[1], v[k])
	}
	function span(list) { return spread(list, "%.0f") }'
