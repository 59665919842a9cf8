#!/bin/sh
# Makes the coordinate-system fixtures with GDAL's ogr2ogr (gdal-bin): one line in a MIF, a TAB
# (with the given bounds) and a shapefile per coordinate system; only the .mif, .map and .prj
# files are kept. Run in this folder.
set -e
tmp=$(mktemp -d)
printf 'WKT,id\n"LINESTRING (10 20,30 40)",1\n' > "$tmp/line.csv"
make() {  # name, SRS, bounds
  ogr2ogr -f "MapInfo File" -dsco FORMAT=MIF "$tmp/$1.mif" "$tmp/line.csv" -a_srs "$2" -nlt LINESTRING
  ogr2ogr -f "MapInfo File" -lco BOUNDS="$3" "$tmp/$1.tab" "$tmp/line.csv" -a_srs "$2" -nlt LINESTRING
  ogr2ogr -f "ESRI Shapefile" "$tmp/$1.shp" "$tmp/line.csv" -a_srs "$2" -nlt LINESTRING
  cp "$tmp/$1.mif" "$tmp/$1.map" "$tmp/$1.prj" .
}
make epsg4326 EPSG:4326 -180,-90,180,90
make epsg27700 EPSG:27700 -1000000,-2000000,3000000,4000000
make epsg32632 EPSG:32632 -500000,-1000000,1500000,10000000
make epsg2263 EPSG:2263 -1000000,-2000000,4000000,3000000
make nonearth 'LOCAL_CS["Nonearth",UNIT["Meter",1.0]]' 0,-50,1000,950
rm -r "$tmp"
