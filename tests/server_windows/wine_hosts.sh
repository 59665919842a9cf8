#!/usr/bin/env bash
# qxcorvane3.exe under Wine, called by the Linux qxcall over 127.0.0.1:
#  - as a service: /INSTALL registers it with its description, the service manager starts it, it
#    answers, pauses (not listening), continues (listening again) and stops with its log lines in
#    order, and /UNINSTALL removes it; started by a user while the service runs, it is a window;
#  - as a desktop window on a virtual display: the caption, "Listen" lets clients in, "Don't
#    listen" keeps them out, the counter counts the requests; a screenshot goes to build/artifacts.
#   tests/server_windows/wine_hosts.sh <linux build folder> <windows build folder>
# Needs WINEPREFIX set to a prepared prefix, Xvfb and xwd. Whatever it starts it stops, also on
# failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
linux=$(cd "$1" && pwd)
windows=$(cd "$2" && pwd)
qxcall=$linux/tools/qxcall
qxpasswd=$linux/tools/qxpasswd
loomer=$linux/builder_console/Loomer_Console
exe=$windows/server_windows/qxcorvane3.exe
ctl=$windows/tests/server_windows/qxhostctl.exe
artifacts=$root/build/artifacts
export WINEDEBUG=-all

work=$(mktemp -d)
service="qxcorvane-ci-$$"
installed=""
xvfb_pid=""
desk_pid=""
virtual_desktop=""
own_server=""
cleanup() {
  set +e
  if [[ -n $desk_pid ]]; then
    kill "$desk_pid" 2>/dev/null
    for _ in $(seq 1 50); do kill -0 "$desk_pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$desk_pid" 2>/dev/null
  fi
  if [[ -n $installed ]]; then
    timeout 60 wine sc stop "$service" >/dev/null 2>&1
    timeout 60 wine "$work/server/qxcorvane3.exe" /UNINSTALL >/dev/null 2>&1
  fi
  [[ -n $virtual_desktop ]] && wine reg delete 'HKCU\Software\Wine\Explorer' /v Desktop /f >/dev/null 2>&1
  [[ -n $own_server ]] && wineserver -k 2>/dev/null
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
log_file() { ls "$work"/server/*.log 2>/dev/null | head -1; }
fail() {
  echo "wine hosts: $*" >&2
  local f
  f=$(log_file)
  [[ -n $f ]] && { echo "--- server log:" >&2; cat "$f" >&2; }
  exit 1
}

# ---- program folder: the Monaco network, an ini with a fresh user, the program

mkdir -p "$work/monaco" "$work/server/gis"
cp "$root"/data/monaco/roads_split.* "$work/monaco/"
sed "s#^file=.*#file=$work/monaco/roads_split.shp#" "$root/data/monaco/build.ini" >"$work/monaco/build.ini"
"$loomer" "$work/monaco/build.ini" >"$work/build.out" 2>&1 || { cat "$work/build.out" >&2; fail "network build failed"; }

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
port=$((20000 + RANDOM % 10000))  # below the ephemeral range (32768 and up)
for _ in $(seq 1 100); do port_free "$port" && break; port=$((port + 1)); done
password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
user_line=$(printf '%s\n' "$password" | "$qxpasswd" ci)
cp "$exe" "$work/server/qxcorvane3.exe"
cat >"$work/server/qxcorvane.ini" <<INI
[Server]
UniqueIdentifier=QXCorvane3-wine
servicename=$service
servicedisplayname=QX Corvane 3 (CI)
servicedescription=Route server under test in CI

[Transport1]
BindIP=127.0.0.1
BindPort=$port

[Log]
LoggingLevel=1

[Network]
Netmax=1
GISFileDirectory=Z:$work/server/gis

[Net1]
Path=Z:$work/monaco
Coord=10

[Users]
$user_line
INI

call() { QX_PASSWORD=$password timeout 60 "$qxcall" --port "$port" --user ci --timeout 20 "$@"; }
answers() { call --json QX_NETBASE NodeMax i:1 >"$work/answer" 2>&1 && [[ $(cat "$work/answer") -gt 0 ]]; }
# Waits (60 s at most) until the server answers, or until nothing listens.
wait_answering() { for _ in $(seq 1 240); do answers && return 0; sleep 0.25; done; return 1; }
wait_closed() { for _ in $(seq 1 240); do port_free "$port" && return 0; sleep 0.25; done; return 1; }
svc_state() { timeout 60 wine "$ctl" state "$service" 2>/dev/null | tr -d '\r'; }
# Waits (60 s at most) for the service's state.
wait_state() { for _ in $(seq 1 240); do [[ $(svc_state) == "$1" ]] && return 0; sleep 0.25; done; return 1; }

# ---- a virtual display for the windows

display=""
for n in $(seq 91 120); do [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]] || { display=":$n"; break; }; done
[[ -n $display ]] || fail "no free display number"
Xvfb "$display" -screen 0 640x480x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 100); do [[ -e /tmp/.X11-unix/X${display#:} ]] && break; sleep 0.1; done
export DISPLAY=$display
# Wine's desktop process takes its display from the process that started it, which may have run
# without one (the tests before, the service manager): a fresh start of the prefix's processes
# lets the window reach the virtual display.
wineserver -k 2>/dev/null || true
wineserver -w 2>/dev/null || true
# Wine does not count a service's process as a client that keeps its server up, and Debian starts
# the server with no persistence: between two commands (after "pause", say) the server would exit
# and take the service with it, and the next command would start the auto-start service afresh.
# A server that waits two minutes for the next command keeps the one service process throughout.
wineserver -p 120
own_server=1
# Without a window manager on the display Wine draws no title bars; its own virtual desktop draws
# them, so the screenshot shows the caption. Removed again at the end.
wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d QXDesk /f >/dev/null 2>&1
wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v QXDesk /d 640x480 /f >/dev/null 2>&1
virtual_desktop=1

ctlw() { timeout 60 wine "$ctl" "$@" | tr -d '\r'; }

# ---- service

wine "$work/server/qxcorvane3.exe" /INSTALL || fail "/INSTALL failed"
installed=1
wine reg query "HKLM\\SYSTEM\\CurrentControlSet\\Services\\$service" /v Description >"$work/reg" 2>&1 ||
  fail "no Description value: $(cat "$work/reg")"
grep -q "Route server under test in CI" "$work/reg" || fail "description not written: $(cat "$work/reg")"
wait_state STOPPED || fail "installed service not stopped: $(svc_state)"

timeout 120 wine net start "$service" >"$work/net.out" 2>&1 || fail "net start failed: $(cat "$work/net.out")"
wait_answering || fail "the started service does not answer: $(cat "$work/answer")"
wait_state RUNNING || fail "service not running: $(svc_state)"

[[ $(timeout 60 wine "$ctl" pause "$service" | tr -d '\r') == PAUSED ]] || fail "pause failed"
wait_closed || fail "the paused service still listens"
answers && fail "the paused service answered"
[[ $(timeout 60 wine "$ctl" continue "$service" | tr -d '\r') == RUNNING ]] || fail "continue failed"
wait_answering || fail "the continued service does not answer: $(cat "$work/answer")"

# Started by a user while the service of its name runs (not starting): the window, not a second
# service. Its own folder keeps the service's log intact.
mkdir -p "$work/second"
cp "$work/server/qxcorvane3.exe" "$work/second/"
sed -e "s/^BindPort=.*/BindPort=0/" -e "s#^GISFileDirectory=.*#GISFileDirectory=Z:$work/second#" \
  "$work/server/qxcorvane.ini" >"$work/second/qxcorvane.ini"
wine "$work/second/qxcorvane3.exe" >/dev/null 2>&1 &
desk_pid=$!
[[ $(ctlw caption) == "QX Corvane 3.23.1 - Not listening" ]] || fail "no window while the service runs"
ctlw close >/dev/null
for _ in $(seq 1 240); do kill -0 "$desk_pid" 2>/dev/null || break; sleep 0.25; done
kill -0 "$desk_pid" 2>/dev/null && fail "the second window did not close"
desk_pid=""
grep -q "Running as desktop application" "$work"/second/*.log || fail "the second start did not run as a window"
answers || fail "the service stopped answering beside the window"

timeout 60 wine sc stop "$service" >/dev/null 2>&1 || fail "sc stop failed"
wait_state STOPPED || fail "service not stopped: $(svc_state)"
wait_closed || fail "the stopped service still listens"

# The lines of the service's life, in this order, each once.
expected=("Running as NT Service" "Service starting." "Service started." "Service running."
  "Service pausing." "Service paused." "Service resuming." "Service resumed."
  "Service stopping." "Service stopped." "Service finishing.")
log=$(log_file)
[[ -n $log ]] || fail "no log beside the program"
# The install run writes a "Running as NT Service" line too: take the lines from the last one on.
got=$(tr -d '\r' <"$log" | grep -o -E "INFO     : (Running as NT Service|Service [a-z ]+\.)$" | sed 's/^INFO     : //' |
  awk '/^Running as NT Service$/ {buf = ""} {buf = buf $0 "\n"} END {printf "%s", buf}')
want=$(printf '%s\n' "${expected[@]}")
[[ $got == "$want" ]] || fail "service lines differ:
$got"

wine "$work/server/qxcorvane3.exe" /UNINSTALL || fail "/UNINSTALL failed"
installed=""
wine reg query "HKLM\\SYSTEM\\CurrentControlSet\\Services\\$service" >/dev/null 2>&1 && fail "service key left after /UNINSTALL"
svc_state >/dev/null 2>&1 && [[ -n $(svc_state) ]] && fail "service still known after /UNINSTALL"
echo "wine hosts: the service installed, answered, paused, continued, stopped and was removed (port $port)"


wine "$work/server/qxcorvane3.exe" >/dev/null 2>&1 &
desk_pid=$!
caption=$(ctlw caption) || fail "no window"
[[ $caption == "QX Corvane 3.23.1 - Not listening" ]] || fail "caption at start: $caption"
[[ $(ctlw enabled Listen) == 1 && $(ctlw enabled "Don't listen") == 0 ]] || fail "buttons at start"
answers && fail "the window answered before Listen"

[[ $(ctlw click Listen) == "QX Corvane 3.23.1 - Listening" ]] || fail "caption after Listen"
[[ $(ctlw enabled Listen) == 0 && $(ctlw enabled "Don't listen") == 1 ]] || fail "buttons after Listen"
wait_answering || fail "the window's server does not answer: $(cat "$work/answer")"
for _ in 1 2 3; do answers || fail "a request failed"; done
counted=0
for _ in $(seq 1 40); do
  counted=$(ctlw counter)
  [[ $counted -ge 4 ]] && break
  sleep 0.25
done
[[ $counted -ge 4 ]] || fail "the counter shows $counted after 4 requests"

mkdir -p "$artifacts"
xwd -root -display "$display" -silent -out "$artifacts/qxcorvane3-window.xwd" || fail "no screenshot"
if command -v convert >/dev/null; then
  convert "xwd:$artifacts/qxcorvane3-window.xwd" "$artifacts/qxcorvane3-window.png" 2>/dev/null && rm "$artifacts/qxcorvane3-window.xwd"
fi

[[ $(ctlw click "Don't listen") == "QX Corvane 3.23.1 - Not listening" ]] || fail "caption after Don't listen"
wait_closed || fail "the window's server still listens"
answers && fail "the window answered after Don't listen"

ctlw close >/dev/null
for _ in $(seq 1 240); do kill -0 "$desk_pid" 2>/dev/null || break; sleep 0.25; done
kill -0 "$desk_pid" 2>/dev/null && fail "the window did not close"
desk_pid=""
grep -q "Running as desktop application" "$log" || fail "no desktop line in the log"
echo "wine hosts: the window listened, counted $counted requests and stopped listening; screenshot in $artifacts"
