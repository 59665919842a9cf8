#!/usr/bin/env bash
# The Windows version check (WinHTTP under Wine) against a local HTTPS server on the Linux side.
#   tests/loomer_win/wine_https.sh <windows build folder>
# Needs WINEPREFIX set to a prepared prefix. The server is always stopped, also on failure; its
# own lifetime limit ends it should this script be killed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
windows=$(cd "$1" && pwd)
export WINEDEBUG=-all

work=$(mktemp -d)
server_pid=""
cleanup() {
  if [[ -n $server_pid ]]; then kill "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Wine's WinHTTP compares the host with the certificate's DNS names only, so the address is
# named both ways.
for name in cert other; do
  openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 \
    -addext subjectAltName=IP:127.0.0.1,DNS:127.0.0.1 \
    -keyout "$work/$name.key" -out "$work/$name.pem" >"$work/openssl.log" 2>&1
done
mkdir -p "$work/site/versions"
printf '3.24' >"$work/site/versions/loomer.txt"
python3 "$here/../loomer/https_server.py" "$work/site" "$work/cert.pem" "$work/cert.key" "$work/server.txt" \
  >"$work/server.log" 2>&1 &
for _ in $(seq 1 200); do [[ -s $work/server.txt ]] && break; sleep 0.05; done
[[ -s $work/server.txt ]] || { cat "$work/server.log" >&2; echo "wine https: the test server did not start" >&2; exit 1; }
read -r port server_pid <"$work/server.txt"

QX_HTTPS_PORT=$port QX_HTTPS_CERT=$work/cert.pem QX_HTTPS_OTHER_CERT=$work/other.pem \
  timeout 120 wine "$windows/tests/loomer_win/loomer_https_tests.exe" --gtest_brief=1
