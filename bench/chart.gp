# Bar charts of the bench figures, drawn by bench/bench.py:
#   gnuplot -e "small='chart-small.dat'; entry='chart-entry.dat'; rss='chart-rss.dat';
#               wall='chart-wall.dat'; outfile='chart.png'; small_target=140000;
#               entry_target=350; rss_target=1.25; wall_target=1.15; entries='100,000'" bench/chart.gp
# Each data line: "program" value "value as text". Each panel's dashed line is
# ctl's target.
set terminal pngcairo size 1400,1100 font "sans,10"
set output outfile
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.8
set grid ytics
set xtics rotate by -35 scale 0
set key inside top left
set multiplot layout 2,2 title "ctl and its peers making the same GetAll call: whole process"

set title "Small reply: instructions per run (callgrind, log scale)"
set logscale y 10
set ylabel "instructions"
set yrange [10000:30000000]
set format y "%.0s%c"
plot small using 2:xtic(1) notitle linecolor rgb "#3b6ea8", \
     '' using ($0):2:3 with labels offset 0,0.8 font "sans,8" notitle, \
     small_target with lines dashtype 2 linewidth 2 linecolor rgb "#c03030" title "target for ctl"

set title sprintf("%s extra string entries: instructions per extra entry (log scale)", entries)
set ylabel "instructions per entry"
set yrange [10:100000]
set format y "%.0f"
plot entry using 2:xtic(1) notitle linecolor rgb "#5a9a4a", \
     '' using ($0):2:3 with labels offset 0,0.8 font "sans,8" notitle, \
     entry_target with lines dashtype 2 linewidth 2 linecolor rgb "#c03030" title "target for ctl"

set title "Small reply: peak RSS (median of runs)"
unset logscale y
# Room above the tallest bar for its label.
set offsets 0, 0, graph 0.08, 0
set ylabel "MiB"
set yrange [0:*]
set format y "%.1f"
plot rss using 2:xtic(1) notitle linecolor rgb "#8a6ab0", \
     '' using ($0):2:3 with labels offset 0,0.8 font "sans,8" notitle, \
     rss_target with lines dashtype 2 linewidth 2 linecolor rgb "#c03030" title "target for ctl"

set title "Small reply: wall time against the dynamic floor (median of paired ratios)"
set ylabel "program / floor"
set yrange [0:*]
set format y "%.1f"
plot wall using 2:xtic(1) notitle linecolor rgb "#c08a30", \
     '' using ($0):2:3 with labels offset 0,0.8 font "sans,8" notitle, \
     wall_target with lines dashtype 2 linewidth 2 linecolor rgb "#c03030" title "target for ctl", \
     1 with lines linewidth 1 linecolor rgb "#606060" title "the floor"
unset multiplot
