#!/usr/bin/env bash
# GIS writers against GDAL's ogr2ogr: each format's writer writes 1M points and 100k polylines
# (two parts of ten points each); ogr2ogr writes the same layer in the same format from a MIF/MID
# copy written by our MIF writer. Every run is a process of its own (one thread), so the peak
# memory is that run's alone. Prints time and peak memory of both and their ratios (ours / GDAL),
# and, for each layer, the time GDAL takes to read the MIF copy alone (ogr2ogr into memory): the
# share of GDAL's time that is not writing.
#
#   bench/gis_bench.sh <build folder> [points] [polylines]
set -euo pipefail
build=${1:?build folder}
npoints=${2:-1000000}
nlines=${3:-100000}
bench=$build/bench/qxgisbench
lib=$build/mitab/libmitab.so.1.0.1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# "<seconds> <peak KB>" of a command.
measure() { /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }; cat "$work/time"; }

printf "%-4s %-9s %9s %9s %9s %9s %8s %8s\n" fmt layer "ours s" "GDAL s" "ours MB" "GDAL MB" "time" "memory"
for kind in points polylines; do
  n=$npoints
  [ "$kind" = polylines ] && n=$nlines
  "$bench" mif "$kind" "$n" "$work/src_$kind" >/dev/null
  read -r rs rk < <(measure ogr2ogr -f Memory "$work/mem" "$work/src_$kind.mif")
  echo "GDAL reading the MIF copy of the $kind alone: $rs s, peak $((rk / 1024)) MB"
  for fmt in mif shp gml kml tab; do
    case $fmt in
      mif) driver=("MapInfo File" -dsco FORMAT=MIF); ext=mif ;;
      shp) driver=("ESRI Shapefile"); ext=shp ;;
      gml) driver=(GML -dsco FORMAT=GML2); ext=xml ;;
      kml) driver=(KML); ext=kml ;;
      tab) driver=("MapInfo File"); ext=tab ;;
    esac
    rm -rf "$work/o" "$work/g" && mkdir -p "$work/o" "$work/g"
    read -r ts tk < <(measure "$bench" "$fmt" "$kind" "$n" "$work/o/layer" "$lib")
    read -r gs gk < <(measure ogr2ogr -f "${driver[0]}" "${driver[@]:1}" "$work/g/layer.$ext" "$work/src_$kind.mif")
    awk -v f="$fmt" -v k="$kind" -v ts="$ts" -v gs="$gs" -v tk="$tk" -v gk="$gk" 'BEGIN {
      printf "%-4s %-9s %9.2f %9.2f %9.1f %9.1f %8.2f %8.2f\n", f, k, ts, gs, tk / 1024, gk / 1024,
             (gs > 0 ? ts / gs : 0), (gk > 0 ? tk / gk : 0) }'
  done
done
