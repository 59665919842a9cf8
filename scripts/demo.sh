#!/usr/bin/env bash
# The route server on Monaco's roads, from a fresh clone: installs what is missing, builds the
# server and its tools, builds the Monaco network from data/monaco/, writes a server ini with a
# fresh user, starts QXCorvane3Ux on 127.0.0.1, and asks it for the fastest and the shortest
# route between two addresses, printed link by link, then for drive-time polygons around the
# start and a route list with driving directions, whose GIS files it fetches with GetFile into
# build/linux/demo/results/. The server keeps running until Ctrl-C (which stops it cleanly with
# SIGTERM); with QX_DEMO_EXIT=1 it is stopped after the samples.
#
#   bash scripts/demo.sh            QX_DEMO_PORT=3000 (the first free port from there is used)
set -euo pipefail
# Numbers are read and printed with a decimal point whatever the caller's locale; text stays UTF-8.
export LC_ALL=C.UTF-8
cd "$(dirname "$0")/.."
root=$(pwd)
build="${QX_BUILD_DIR:-$root/build/linux}"
demo="$build/demo"

say() { printf '\n== %s\n' "$*"; }

say "Packages"
bash scripts/install-deps.sh

say "Build (server, console builder, qxcall, qxpasswd)"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" QXCorvane3Ux Loomer_Console qxcall qxpasswd | tail -n 1
server_bin="$build/server_linux/QXCorvane3Ux"
qxcall="$build/tools/qxcall"
qxpasswd="$build/tools/qxpasswd"

say "Monaco network"
# The network files are written beside the layer, so the layer is copied out of the source tree.
rm -rf "$demo"
mkdir -p "$demo/monaco" "$demo/server/gis"
cp data/monaco/roads_split.* "$demo/monaco/"
sed "s#^file=.*#file=$demo/monaco/roads_split.shp#" data/monaco/build.ini >"$demo/monaco/build.ini"
"$build/builder_console/Loomer_Console" "$demo/monaco/build.ini" | sed 's/^/  /'

say "Server ini with a fresh user"
port=${QX_DEMO_PORT:-3000}
port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
for _ in $(seq 1 100); do port_free "$port" && break; port=$((port + 1)); done
password_file="$demo/server/demo-password.txt"
(umask 077 && head -c 24 /dev/urandom | base64 | tr -d '/+=' >"$password_file")
user_line=$(head -n 1 "$password_file" | "$qxpasswd" demo)
cp "$server_bin" "$demo/server/QXCorvane3Ux"
cat >"$demo/server/qxcorvane.ini" <<INI
[Server]
UniqueIdentifier=QXCorvane3-demo

[Transport1]
BindIP=127.0.0.1
BindPort=$port

[Log]
LoggingLevel=1

[Network]
Netmax=1
GISFileDirectory=$demo/server/gis

[Net1]
Path=$demo/monaco
Coord=10
RoadFileID1=1
ExternIDOpen=2
; km/h by road class (bits 0-4 of the attribute word): motorway, its links, trunk, its links,
; primary, its links, secondary, its links, tertiary, its links, unclassified, residential,
; living street, service
Speed1=110
Speed2=60
Speed3=90
Speed4=50
Speed5=50
Speed6=40
Speed7=45
Speed8=35
Speed9=40
Speed10=30
Speed11=30
Speed12=30
Speed13=10
Speed14=15

[Users]
$user_line
INI
echo "  $demo/server/qxcorvane.ini (user demo, password in $password_file, readable only by you)"

say "Starting QXCorvane3Ux on 127.0.0.1:$port"
"$demo/server/QXCorvane3Ux" &
server_pid=$!
stop_server() {
  if kill -0 "$server_pid" 2>/dev/null; then
    echo "Stopping the server (SIGTERM)..."
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    echo "Server stopped; its log: $demo/server/QXCorvane3Ux.log"
  fi
}
trap 'stop_server; exit 130' INT
trap 'stop_server' TERM
# A step that fails ends the demo (set -e) and must not leave the server holding the port.
trap 'stop_server' EXIT
for _ in $(seq 1 600); do
  port_free "$port" || break
  kill -0 "$server_pid" 2>/dev/null || { echo "The server ended; its log:"; cat "$demo/server/QXCorvane3Ux.log"; exit 1; }
  sleep 0.1
done
call() { "$qxcall" --port "$port" --user demo --password-file "$password_file" --json "$@"; }
script() { printf '%s\n' "$@" >"$demo/calls.txt"; call --script "$demo/calls.txt"; }

# Elements of a one-line JSON array of numbers.
field() { echo "$1" | tr -d '[]' | cut -d, -f"$2"; }
# The text of [code,"text"], unescaped.
text_of() { echo "$1" | sed -e 's/^\[[^,]*,"//' -e 's/"\]$//' -e 's/\\"/"/g' -e 's/\\\\/\\/g'; }

from_name="Place du Palais, Monaco-Ville"
from_x=7.4203 from_y=43.7314
to_name="Stade Louis II, Fontvieille"
to_x=7.41556 to_y=43.72750

say "Snapping the two addresses to the nearest nodes"
from_node=$(field "$(call QX_NETBASE Coordinate2Node i:1 d:$from_x d:$from_y)" 2)
to_node=$(field "$(call QX_NETBASE Coordinate2Node i:1 d:$to_x d:$to_y)" 2)
echo "  $from_name ($from_x, $from_y) -> node $from_node"
echo "  $to_name ($to_x, $to_y) -> node $to_node"

show_route() {
  local mode=$1 title=$2 unit=$3
  say "$title route: $from_name -> $to_name"
  local out count
  out=$(script "QX_NETCALC $mode" "QX_NETCALC Route i:$from_node i:$to_node" "QX_NETCALC RouteFind i:$to_node")
  local cost
  cost=$(echo "$out" | sed -n 2p)
  count=$(echo "$out" | sed -n 3p)
  if [ "${count:-0}" -lt 2 ]; then echo "  no route ($cost)"; return; fi
  # The same state answers the links of its route; the calls share one connection.
  local calls=("QX_NETCALC $mode" "QX_NETCALC Route i:$from_node i:$to_node" "QX_NETCALC RouteFind i:$to_node"
    "QX_NETCALC RouteGetNode i:1")
  for ((i = 1; i < count; i++)); do calls+=("QX_NETCALC RouteGetLink i:$i"); done
  mapfile -t got < <(script "${calls[@]}")
  local first_node=${got[3]} links=("${got[@]:4}")
  # The route is stored from its end: read it backwards when it starts at the destination.
  if [ "$first_node" = "$to_node" ]; then
    local reversed=()
    for ((i = ${#links[@]} - 1; i >= 0; i--)); do reversed+=("${links[i]}"); done
    links=("${reversed[@]}")
  fi
  local info=()
  for l in "${links[@]}"; do
    l=${l#-}
    info+=("QX_NETBASE RoadName1_Get i:1 i:1 i:$l" "QX_NETBASE GetLinkDist i:1 i:$l" "QX_NETBASE GetLinkTime i:1 i:$l")
  done
  mapfile -t rows < <(script "${info[@]}")
  for ((i = 0; i < ${#links[@]}; i++)); do
    printf '%s\t%s\t%s\t%s\t%s\n' "$((i + 1))" "${links[i]}" "$(text_of "${rows[3 * i]}")" "${rows[3 * i + 1]}" \
      "${rows[3 * i + 2]}"
  done | awk -F '\t' '
    BEGIN { printf "  %-4s %-8s %-40s %9s %9s\n", "#", "link", "road", "metres", "minutes" }
    { name = $3; if (name ~ /^ *$/) name = "(unnamed)"
      printf "  %-4s %-8s %-40.40s %9.0f %9.2f\n", $1, $2, name, $4 * 1000, $5
      m += $4 * 1000; t += $5; n++ }
    END { printf "  %-54s %9.0f %9.2f\n", "Total (" n " links)", m, t }'
  printf '  Route cost reported by the server: %.3f %s\n' "$cost" "$unit"
}
show_route SetFastest "Fastest" "minutes"
show_route SetShortest "Shortest" "kilometres"

# The GIS requests write their files into the server's GIS folder; a client fetches them by the
# name the request answered (the network's output format is MIF/MID: GetFile format 0).
results="$demo/results"
mkdir -p "$results"
# The bare name of a [code,"name"] answer, or nothing after a failure.
name_of() { echo "$1" | sed -n 's/^\[[0-9]*,.*"\(QX_[A-Za-z0-9_]*\)"\]$/\1/p'; }
fetch() {
  local name=$1 base=$2
  call --save "$results/$base.mif" --save "$results/$base.mid" QX_NETBASE GetFile i:0 "s:$name" | sed 's/^/  /'
}

say "Drive-time areas around $from_name: 1, 2 and 3 minutes (IsoPoly2)"
answer=$(script "QX_NETCALC StepsAdd d:1" "QX_NETCALC StepsAdd d:2" "QX_NETCALC StepsAdd d:3" \
  "QX_NETCALC NodeListSet i:1 i:$from_node" "QX_NETCALC IsoPoly2 i:1 b:true d:0 d:0 d:0 d:0" | tail -n 1)
name=$(name_of "$answer")
if [ -z "$name" ]; then
  echo "  no polygons: $answer"
else
  fetch "$name" drivetime
  echo "  one polygon per band, made of the Voronoi cells of the nodes reached within it:"
  tr -d '\r' <"$results/drivetime.mid" | sort -t, -k1,1n | awk -F, '{ printf "    %s to %s minutes\n", $1, $2 }'
fi

# Turn codes of the driving directions: the angle into the next step, counterclockwise (0 straight
# on, 90 left, 270 right), 360 + the exit taken from a roundabout, -3 at the destination.
turn_text() {
  local a=$1
  if [ "$a" -eq -3 ]; then echo "arrive"
  elif [ "$a" -gt 360 ]; then echo "take exit $((a - 360))"
  elif [ "$a" -lt 0 ]; then echo ""
  elif [ "$a" -le 20 ] || [ "$a" -ge 340 ]; then echo "straight on"
  elif [ "$a" -lt 60 ]; then echo "bear left"
  elif [ "$a" -le 150 ]; then echo "turn left"
  elif [ "$a" -lt 180 ]; then echo "sharp left"
  elif [ "$a" -eq 180 ]; then echo "turn back"
  elif [ "$a" -le 210 ]; then echo "sharp right"
  elif [ "$a" -le 300 ]; then echo "turn right"
  else echo "bear right"
  fi
}

say "Driving directions: $from_name -> $to_name (RouteList)"
# From coordinate to coordinate (the position list), the pieces between the points and the roads
# at 5 km/h, one object per step of the directions (concatmode 3) with the road names of pair 1;
# the extra value carries the distance beside the time.
answer=$(script "QX_NETCALC ExtraVarCreate" "QX_NETCALC ExtraDist d:1" \
  "QX_NETCALC PositionListSet i:1 d:$from_x d:$from_y" "QX_NETCALC PositionListSet i:2 d:$to_x d:$to_y" \
  "QX_NETCALC RouteList i:3 i:3 i:2 i:3 d:5 d:0 i:0 b:false i:1" | tail -n 1)
name=$(name_of "$answer")
if [ -z "$name" ]; then
  echo "  no route list: $answer"
else
  fetch "$name" directions
  # Rows: "Name",Time,TotalTime,Dist,TotalDist,Speed,Turn (the name is the only quoted field).
  while IFS= read -r row; do
    row=${row%$'\r'}
    rest=${row##*\",}
    road=${row%\","$rest"}
    road=${road#\"}
    road=${road//\"\"/\"}
    IFS=, read -r minutes _ km _ _ turn <<<"$rest"
    if [ -z "$road" ]; then road="(off the road, 5 km/h)"; elif [ -z "${road// /}" ]; then road="(unnamed)"; fi
    printf '%s\t%s\t%s\t%s\n' "$road" "$km" "$minutes" "$(turn_text "$turn")"
  done <"$results/directions.mid" | awk -F '\t' -v dist="$(field "$answer" 2)" -v time="$(field "$answer" 3)" '
    BEGIN { printf "  %-4s %-40s %9s %9s  %s\n", "#", "road", "metres", "minutes", "then" }
    { printf "  %-4s %-40.40s %9.0f %9.1f  %s\n", NR, $1, $2 * 1000, $3, $4 }
    END { printf "  Total: %.0f metres, %.1f minutes\n", dist * 1000, time }'
fi
echo "  The files are MapInfo MIF/MID layers in longitude and latitude: open them in QGIS, or"
echo "    ogrinfo -al -so $results/directions.mif"

say "The server is running"
cat <<TXT
  Call it, for example:
    $qxcall --port $port --user demo --password-file $password_file QX_NETBASE NodeMax i:1
  Stop it with Ctrl-C here (or: kill -TERM $server_pid).
TXT
if [ "${QX_DEMO_EXIT:-0}" = "1" ]; then
  stop_server
  exit 0
fi
wait "$server_pid"
