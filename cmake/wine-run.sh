#!/bin/sh
# Runs a Windows program under Wine with a private, quiet prefix.
: "${WINEPREFIX:=${HOME}/.qxwine}"
export WINEPREFIX
export WINEDEBUG=-all
exec wine "$@"
