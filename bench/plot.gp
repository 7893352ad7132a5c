# Time per request against the size of the answer, one line a contender.
# gnuplot -e "data='BLOCKS'; names='floor en ...'; out='docs/bench.svg'" bench/plot.gp
# BLOCKS holds one block of "bytes microseconds" lines for each name, in
# order, the blocks apart by two empty lines.
set terminal svg size 820,520 dynamic font "sans,13" background "white"
set output out
set title "Time per CGI request, started as a server starts it"
set xlabel "answer size in bytes (the environment and a 26-byte header)"
set ylabel "time per request, microseconds (median)"
set logscale xy
set format x "10^{%L}"
set grid xtics ytics mxtics mytics lc rgb "#dddddd"
set key outside right top
set xrange [10:3e6]
n = words(names)
plot for [i = 1:n] data index (i - 1) using 1:2 with linespoints lw 2 pt 7 ps 0.8 \
  title word(names, i)
