# Bar charts of the bench figures, drawn by bench/bench.py:
#   gnuplot -e "small='chart-small.dat'; entry='chart-entry.dat'; outfile='chart.png';
#               small_target=250000; entry_target=500; entries='100,000'" bench/chart.gp
# Each data line: "program" value "value as text".
set terminal pngcairo size 1400,640 font "sans,10"
set output outfile
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.8
set logscale y 10
set grid ytics
set xtics rotate by -35 scale 0
set key top left
set multiplot layout 1,2 title "ctl and its peers making the same GetAll call: whole process, callgrind"

set title "Small reply: instructions per run (log scale)"
set ylabel "instructions"
set yrange [10000:30000000]
set format y "%.0s%c"
plot small using 2:xtic(1) title "instructions" linecolor rgb "#3b6ea8", \
     '' using ($0):($2*1.25):3 with labels font "sans,8" notitle, \
     small_target with lines dashtype 2 linewidth 2 linecolor rgb "#c03030" title "target for ctl"

set title sprintf("%s extra string entries: instructions per extra entry (log scale)", entries)
set ylabel "instructions per entry"
set yrange [10:100000]
set format y "%.0f"
plot entry using 2:xtic(1) title "instructions per entry" linecolor rgb "#5a9a4a", \
     '' using ($0):($2*1.25):3 with labels font "sans,8" notitle, \
     entry_target with lines dashtype 2 linewidth 2 linecolor rgb "#c03030" title "target for ctl"
unset multiplot
