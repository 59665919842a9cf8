#!/usr/bin/env bash
# The Voronoi engine against Qhull on the same random sites: our sweep alone (a mode that writes
# nothing), our Delaunay triangles and Voronoi edges written as MIF/MID, and Qhull's qdelaunay
# (triangles as site indices) and qvoronoi (vertices and regions). Every run is a process of its
# own (one thread); prints time and peak memory of each and the ratios ours / Qhull.
#
#   bench/voronoi_bench.sh <build folder> [sites] [seed]
set -euo pipefail
build=${1:?build folder}
n=${2:-1000000}
seed=${3:-1}
bench=$build/bench/qxbench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
command -v qdelaunay >/dev/null || { echo "qdelaunay (qhull-bin) is not installed" >&2; exit 1; }

# "<seconds> <peak KB>" of a command.
measure() { /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }; cat "$work/time"; }

"$bench" voronoi "$work/sites.txt" --random "$n" --seed "$seed" --mode 9 --out "$work/none" >/dev/null
{ echo 2; echo "$n"; awk '{ print $1, $2 }' "$work/sites.txt"; } >"$work/qhull.txt"

read -r qd_s qd_k < <(measure sh -c "qdelaunay Qt i TO '$work/qd.out' < '$work/qhull.txt'")
read -r qv_s qv_k < <(measure sh -c "qvoronoi o TO '$work/qv.out' < '$work/qhull.txt'")
echo "$n random sites, seed $seed; Qhull: qdelaunay $qd_s s, $((qd_k / 1024)) MB; qvoronoi $qv_s s, $((qv_k / 1024)) MB"
printf "%-28s %8s %8s %10s %10s\n" "our run" "s" "MB" "time/Qhull" "mem/Qhull"
for run in "9 sweep alone" "1 Delaunay triangles (MIF)" "0 Delaunay edges (MIF)" "2 Voronoi edges (MIF)"; do
  mode=${run%% *}
  name=${run#* }
  read -r s k < <(measure "$bench" voronoi "$work/sites.txt" --mode "$mode" --out "$work/out$mode")
  # Triangles and the sweep are held against qdelaunay, Voronoi edges against qvoronoi.
  if [ "$mode" = 2 ]; then bs=$qv_s; bk=$qv_k; else bs=$qd_s; bk=$qd_k; fi
  awk -v name="$name" -v s="$s" -v k="$k" -v bs="$bs" -v bk="$bk" 'BEGIN {
    printf "%-28s %8.2f %8d %10.2f %10.2f\n", name, s, k / 1024, (bs > 0 ? s / bs : 0), (bk > 0 ? k / bk : 0) }'
done
