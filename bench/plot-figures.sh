#!/usr/bin/env bash
# Draws the figures of bench_load runs as SVG pictures with gnuplot:
#   turn-latency.svg  end of speech to first answer byte: median of each stage,
#                     stacked, with the whole turn's p50 and p99, per run
#   load-cpu-pace.svg CPU per conversation-second and the slowest stream's pace
#                     against the number of conversations, ws and wss
#
#   bench/plot-figures.sh FIGURES.jsonl [OUT_DIR]        (default docs/figures)
#
# FIGURES.jsonl holds the lines of `bench_load --json` (one run a line), e.g.
#   build-bench/bench/bench_load --json > /tmp/load.jsonl
# Needs gnuplot (gnuplot-nox) and python3.
set -euo pipefail

in="${1:?usage: $0 FIGURES.jsonl [OUT_DIR]}"
out="${2:-$(dirname "$0")/../docs/figures}"
for tool in gnuplot python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool (apt-get install gnuplot-nox python3)" >&2; exit 2; }
done
mkdir -p "$out"
work="$(mktemp -d /tmp/zorvik-plot-XXXXXX)"
trap 'rm -rf "$work"' EXIT

# JSON lines to gnuplot's whitespace tables.
python3 - "$in" "$work" <<'EOF'
import json, sys
src, work = sys.argv[1], sys.argv[2]
runs = []
for line in open(src):
    line = line.strip()
    if line:
        run = json.loads(line)
        if "error" not in run:
            runs.append(run)
runs.sort(key=lambda r: (r["scheme"], r["conversations"]))
stages = ["uplink", "end of turn", "transcript", "answer text", "synthesis", "send", "downlink"]
with open(work + "/latency.dat", "w") as f:
    f.write("run " + " ".join('"%s"' % s for s in stages) + " p50 p99\n")
    for run in runs:
        turn = run.get("turn_latency", {})
        if not turn.get("samples"):
            continue
        by_name = {s["stage"]: s["p50_ms"] for s in turn.get("stages", [])}
        label = '"%s %d"' % (run["scheme"], run["conversations"])
        f.write(label + " " + " ".join("%.2f" % by_name.get(s, 0.0) for s in stages) +
                " %.2f %.2f\n" % (turn["p50_ms"], turn["p99_ms"]))
for scheme in ("ws", "wss"):
    rows = sorted((r for r in runs if r["scheme"] == scheme), key=lambda r: r["conversations"])
    with open("%s/load-%s.dat" % (work, scheme), "w") as f:
        f.write("n client_cpu service_cpu pace_min\n")
        for r in rows:
            f.write("%d %.3f %.3f %.4f\n" % (r["conversations"], r["client_cpu_ms_per_conv_s"],
                                             r["service_cpu_ms_per_conv_s"], r["uplink_pace_min"]))
EOF

gnuplot <<EOF
set terminal svg size 900,480 dynamic font "sans,12" background "white"
set datafile separator whitespace

set output "$out/turn-latency.svg"
set title "End of speech to first answer byte, by stage (medians stacked; whole turn p50, p99)"
set style data histograms
set style histogram rowstacked
set style fill solid 0.85 border -1
set boxwidth 0.6
set ylabel "ms"
set yrange [0:*]
set key outside right top autotitle columnheader
set xtics nomirror
plot for [i=2:8] "$work/latency.dat" using i:xtic(1), \
     "$work/latency.dat" using (\$0):9 with points pt 7 ps 1.2 lc rgb "black" title "turn p50", \
     "$work/latency.dat" using (\$0):10 with points pt 9 ps 1.4 lc rgb "red" title "turn p99"

reset
set output "$out/load-cpu-pace.svg"
set multiplot layout 1,2 title "Concurrent conversations on two cores"
set logscale x
set xlabel "conversations"
set key top right
set title "CPU per conversation-second"
set ylabel "ms"
set yrange [0:*]
plot "$work/load-ws.dat" using 1:2 with linespoints title "client ws", \
     "" using 1:3 with linespoints title "service ws", \
     "$work/load-wss.dat" using 1:2 with linespoints title "client wss", \
     "" using 1:3 with linespoints title "service wss"
set title "Uplink pace, slowest stream"
set ylabel "share of real time"
set yrange [*:1.005]
set key bottom left
plot "$work/load-ws.dat" using 1:4 with linespoints title "ws", \
     "$work/load-wss.dat" using 1:4 with linespoints title "wss", \
     0.99 with lines dashtype 2 lc rgb "gray" title "0.99"
unset multiplot
EOF
echo "wrote $out/turn-latency.svg and $out/load-cpu-pace.svg"
