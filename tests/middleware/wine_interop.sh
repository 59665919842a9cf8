#!/usr/bin/env bash
# The Windows build of the toy server, run under Wine, answers the Linux qxcall over loopback.
#   tests/middleware/wine_interop.sh <linux build folder> <windows build folder>
# Needs WINEPREFIX set to a prepared prefix. The server is always stopped, also on failure; its
# own lifetime limit ends it should this script be killed.
set -euo pipefail
linux=$(cd "$1" && pwd)
windows=$(cd "$2" && pwd)
qxcall=$linux/tools/qxcall
qxpasswd=$linux/tools/qxpasswd
server=$windows/tests/middleware/qxmw_toyserver.exe
export WINEDEBUG=-all

work=$(mktemp -d)
server_pid=""
cleanup() {
  if [[ -n $server_pid ]]; then
    kill "$server_pid" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "wine interop: $*" >&2
  echo "--- server output:" >&2
  cat "$work/server.out" "$work/server.err" >&2 || true
  exit 1
}

# The Linux qxpasswd writes the user line that the Windows server reads.
printf 'wine-interop-pw\n' | "$qxpasswd" alice >"$work/line"
{ echo "[Users]"; cat "$work/line"; } >"$work/users.ini"

wine "$server" --users "Z:$work/users.ini" --port 0 --lifetime 120 >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
port=""
for _ in $(seq 1 240); do
  port=$(sed -n 's/^PORT \([0-9][0-9]*\).*/\1/p' "$work/server.out" 2>/dev/null | head -1)
  [[ -n $port ]] && break
  kill -0 "$server_pid" 2>/dev/null || fail "the server ended before listening"
  sleep 0.25
done
[[ -n $port ]] || fail "the server did not listen within 60 s"

call() { QX_PASSWORD=wine-interop-pw timeout 60 "$qxcall" --port "$port" --user alice --timeout 30 "$@"; }

# Every type with its width.
expected=$'[null,null,true,false,-100,5,200,1,-123456789,7,1.5,-2.25,3,-4,"2024-02-29 13:05:07.250","h\xc3\xa9llo, \\"world\\"","","AAF/gP8=","",[],[-1,[7]]]'
got=$(call --json ECHO Types) || fail "ECHO Types failed"
[[ $got == "$expected" ]] || fail "ECHO Types gave $got"
got=$(call ECHO First f:1.5) || fail "ECHO First failed"
[[ $got == "1.5 (Single)" ]] || fail "ECHO First gave $got"

# One connection, one state across a script.
printf 'SUM Add i:2\nSUM Add i:3\nSUM Total\n' >"$work/script"
got=$(call --json --script "$work/script" | tr '\n' ' ') || fail "the script failed"
[[ $got == "2 5 5 " ]] || fail "the script gave $got"

# Server errors and refused logins keep their exit codes.
set +e
call ECHO NoSuch >/dev/null 2>"$work/err"; rc=$?
set -e
[[ $rc -eq 1 ]] && grep -q "Function 'NoSuch' not available" "$work/err" || fail "unknown function: exit $rc, $(cat "$work/err")"
set +e
QX_PASSWORD=wrong timeout 60 "$qxcall" --port "$port" --user alice ECHO First i:1 >/dev/null 2>"$work/err"; rc=$?
set -e
[[ $rc -eq 2 ]] && grep -q "Login failed." "$work/err" || fail "wrong password: exit $rc, $(cat "$work/err")"

echo "wine interop: the Windows server answered the Linux qxcall on port $port"
