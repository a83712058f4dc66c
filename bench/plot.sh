#!/usr/bin/env bash
# Draws the JSON lines of `orvik_vs_spdlog --json` as one SVG chart: one bar
# per row, the ratio Orvik / spdlog on a log scale around spdlog's 1, green
# where Orvik is better (lower, or higher for records/s), red where it is
# worse, each bar marked with its ratio and the two figures beside it. Rows
# without a ratio (a side without the counter, or 0 against 0) are listed
# under the chart.
#
#   bash bench/plot.sh [RESULTS.json|-] [OUT.svg] [TITLE]
#
# The defaults are bench/results.json and bench/results.svg; "-" reads
# standard input. Needs python3 and gnuplot (Debian: apt-get install
# gnuplot-nox); neither the build nor the tests use it.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
in=${1:-$here/results.json}
out=${2:-$here/results.svg}
title=${3:-Orvik against spdlog, per workload}

if ! command -v gnuplot >/dev/null; then
  echo "plot.sh: gnuplot is missing (apt-get install gnuplot-nox)" >&2
  exit 1
fi
if [[ $in != - && ! -r $in ]]; then
  echo "plot.sh: cannot read $in" >&2
  exit 1
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
if [[ $in == - ]]; then
  cat >"$tmp/in.json"
  in=$tmp/in.json
fi

# The JSON lines become a table of bars for gnuplot and the script's
# settings (tics, labels, ranges, size) that depend on the rows.
python3 - "$in" "$tmp/bars.tsv" "$tmp/setup.gp" "$title" <<'PY'
import json
import math
import sys

src, bars_path, setup_path, title = sys.argv[1:5]
text = open(src, encoding="utf-8").read()
rows = []
for line in text.splitlines():
    line = line.strip()
    if line.startswith("{"):
        rows.append(json.loads(line))
if not rows:
    sys.exit("plot.sh: no JSON lines in " + src)


def figure(v):
    if v is None:
        return "n/a"
    a = abs(v)
    if a >= 1e6:
        return f"{v / 1e6:.3g} M"
    if a >= 1e4:
        return f"{v / 1e3:.3g} k"
    if a >= 100:
        return f"{v:.0f}"
    if a == 0:
        return "0"
    return f"{v:.3g}"


def quote(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


drawn = [r for r in rows if r.get("ratio") is not None and r["ratio"] > 0]
left_out = [r for r in rows if r not in drawn]
if not drawn:
    sys.exit("plot.sh: no row has a ratio")



# Rows of one run (W1-1t and its p99, latency-500us and its p50 ...) share a
# band; every other band is shaded.
def group(name):
    parts = name.split("-")
    if parts[0] == "latency":
        return "-".join(parts[:3] if len(parts) > 2 and parts[2] == "md0" else parts[:2])
    return parts[0]


GOOD, BAD = 0x2E8B57, 0xC0392B
setup = []
tics = []
band, last = -1, None
with open(bars_path, "w", encoding="utf-8") as bars:
    for i, r in enumerate(drawn):
        y = -i
        ratio = r["ratio"]
        higher_better = r["unit"] == "records/s"
        better = ratio > 1 if higher_better else ratio < 1
        colour = GOOD if better else BAD
        lo, hi = min(1.0, ratio), max(1.0, ratio)
        bars.write(f"{ratio}\t{y}\t{lo}\t{hi}\t{y - 0.36}\t{y + 0.36}\t{colour}\n")
        tics.append(f"{quote(r['workload'])} {y}")
        if group(r["workload"]) != last:
            band, last = band + 1, group(r["workload"])
        if band % 2 == 1:
            setup.append(f"set object rect from graph 0, first {y - 0.5} to graph 1, "
                         f"first {y + 0.5} behind fc rgb '#eef1f5' fs solid noborder")
        mark = f"{ratio:,.0f}x" if ratio >= 100 else f"{ratio:.3g}x"
        setup.append(f"set label {quote(mark)} at first {hi * 1.12}, first {y} "
                     f"left front font ',11'")
        detail = f"{figure(r['orvik'])} vs {figure(r['spdlog'])} {r['unit']}"
        if higher_better:
            detail += " (higher is better)"
        setup.append(f"set label {quote(detail)} at graph 1.01, first {y} left front font ',11'")

ratios = [r["ratio"] for r in drawn]
xmin = 10 ** math.floor(math.log10(min(min(ratios), 1.0)) - 0.3)
xmax = 10 ** math.ceil(math.log10(max(max(ratios), 1.0)) + 0.6)
n = len(drawn)

notes = []
for r in left_out:
    notes.append(f"{r['workload']}: Orvik {figure(r['orvik'])}, spdlog {figure(r['spdlog'])} "
                 f"{r['unit']}")
lines = []
for k in range(0, len(notes), 3):
    lines.append(";   ".join(notes[k:k + 3]))

row_px, top_px, bottom_px = 24, 80, 80 + 18 * (len(lines) + 1)
height = top_px + bottom_px + row_px * n
setup[:0] = [
    f"set terminal svg size 1200,{height} font 'sans,12' background '#ffffff'",
    f"set label {quote(title)} at screen 0.5, screen {1 - 24 / height} center font ',15'",
    f"set xrange [{xmin}:{xmax}]",
    f"set yrange [{-n + 0.4}:{0.6}]",
    "set ytics (" + ", ".join(tics) + ") nomirror scale 0",
    f"set tmargin at screen {1 - top_px / height}",
    f"set bmargin at screen {bottom_px / height}",
    f"set key horizontal at screen 0.5, screen {1 - 52 / height} center",
]
for k, line in enumerate(lines):
    setup.append(f"set label {quote(line)} at screen 0.01, screen {(bottom_px - 80 - 18 * k) / height} "
                 "left font ',10'")
if lines:
    setup.append(f"set label {quote('Not drawn (no ratio):')} at screen 0.01, "
                 f"screen {(bottom_px - 62) / height} left font ',10'")
with open(setup_path, "w", encoding="utf-8") as f:
    f.write("\n".join(setup) + "\n")
PY

gnuplot <<GP
set encoding utf8
set termoption noenhanced
load "$tmp/setup.gp"
set output "$out"
set logscale x 10
set format x "%g"
set xlabel "Orvik / spdlog (log scale; 1 = spdlog)"
set grid xtics lc rgb "#dddddd"
set lmargin 22
set rmargin 40
set style fill solid 0.85 noborder
set arrow from 1, graph 0 to 1, graph 1 nohead lc rgb "#333333" lw 1.5 front
plot "$tmp/bars.tsv" using 1:2:3:4:5:6:7 with boxxyerror lc rgb variable notitle, \
     NaN with boxes lc rgb "#2E8B57" title "Orvik better", \
     NaN with boxes lc rgb "#C0392B" title "Orvik worse"
GP
echo "plot.sh: wrote $out" >&2
