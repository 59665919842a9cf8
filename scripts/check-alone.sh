#!/usr/bin/env bash
# Builds every library target alone, each in a fresh build folder. Static libraries are configured
# not to wait for their link dependencies, so a library compiles only with what it declares: a
# source that reaches a sibling's header without linking it, or that needs a file another target
# generates, fails here instead of passing by luck of the build order.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build/alone}
jobs=${2:-$(nproc)}
rm -rf "$out"
mkdir -p "$out"
configure() { cmake -S . -B "$1" -G Ninja -DCMAKE_OPTIMIZE_DEPENDENCIES=ON >/dev/null; }
configure "$out/list"
libs=$(ninja -C "$out/list" -t targets all | sed -n 's/^\(.*\/\)\{0,1\}lib\(qx_[a-z0-9_]*\)\.a: .*/\2/p' | sort -u)
if [ -z "$libs" ]; then
  echo "no library targets found" >&2
  exit 1
fi
# One library per job, each compiling on one core: the configure steps overlap too.
build_alone() {
  local lib=$1
  configure "$out/$lib"
  if ninja -C "$out/$lib" -j 1 "$lib" >"$out/$lib.log" 2>&1; then
    echo "$lib builds alone"
  else
    echo "library $lib does not build alone:" >&2
    cat "$out/$lib.log" >&2
    return 1
  fi
}
export -f build_alone configure
export out
printf '%s\n' $libs | xargs -P "$jobs" -I{} bash -c 'build_alone {}'
rm -rf "$out"
