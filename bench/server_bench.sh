#!/usr/bin/env bash
# The route server benchmark: builds the Malta network from the shared road data with
# Loomer_Console and a generated network with qxbench gen, then drives QXCorvane3Ux over
# loopback with qxserverbench (requests per second and latency with 1, 16 and 64 connections,
# the server's time per route against the engine's own, start-up time and memory, memory per
# client state), then the other route-calculation requests on Malta (RouteDyn between snapped
# coordinates, IsoCost, IsoPoly2 as an array, TSP2, RouteList with driving directions) with 1 and
# 16 connections, each beside the same engine calls on one thread in-process.
#
#   bash bench/server_bench.sh BUILD_DIR [GENERATED_LINKS]     (default 10000000)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:?usage: server_bench.sh BUILD_DIR [LINKS]}" && pwd)
links=${2:-10000000}
data="$(pwd)/../shared/data/osm-malta"
work="$build/server-bench"
mkdir -p "$work/malta"
ninja -C "$build" QXCorvane3Ux Loomer_Console qxbench qxserverbench >/dev/null

echo "== Malta: network build"
cp "$data"/roads_split.{shp,shx,dbf,prj,cpg} "$work/malta/"
cat >"$work/malta/build.ini" <<INI
[network]
netmax=1
[net1]
file=$work/malta/roads_split.shp
coordinateunit=10
Attribute=16
ExternalID=1
Roadname1=3
INI
"$build/builder_console/Loomer_Console" "$work/malta/build.ini" >/dev/null

echo "== Malta: server over loopback"
"$build/bench/qxserverbench" --server "$build/server_linux/QXCorvane3Ux" --qxbench "$build/bench/qxbench" \
  --net "$work/malta" --coord 10 --work "$work/malta-run" --seconds "${QX_BENCH_SECONDS:-5}"

echo "== Malta: the other route-calculation requests against the engine on one thread"
"$build/bench/qxserverbench" --server "$build/server_linux/QXCorvane3Ux" --net "$work/malta" --coord 10 \
  --work "$work/malta-requests" --seconds "${QX_BENCH_SECONDS:-5}" --clients 1,16 --rounds 3 \
  --requests routedyn,isocost,isopoly2,tsp2,routelist --isocost-limit 10 --steps 5,10,15 \
  --tsp-stops 20 --tsp-seconds 1 --list-stops 10

echo "== Generated network of $links links: start-up and memory"
if [ ! -f "$work/gen-$links/node.bin" ]; then
  "$build/bench/qxbench" gen "$work/gen-$links" --links "$links"
fi
"$build/bench/qxserverbench" --server "$build/server_linux/QXCorvane3Ux" --net "$work/gen-$links" --coord 7 \
  --work "$work/gen-run" --startup-only
echo "engine alone (qxbench load --all):"; "$build/bench/qxbench" load "$work/gen-$links" --all 2>&1 | tail -n 1
echo "== Malta: engine alone (qxbench load --all)"
"$build/bench/qxbench" load "$work/malta" --all 2>&1 | tail -n 1
