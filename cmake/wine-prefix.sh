#!/usr/bin/env bash
# wine-prefix.sh init|stop PREFIX WINESERVER
# init: create the private prefix once (no Mono or Gecko prompts) and wait
#       until its server has settled, so tests may then start in parallel.
# stop: end the prefix's wineserver so nothing is left running.
set -eu
action=$1 prefix=$2 wineserver=$3
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
case $action in
  init)
    if [ ! -f "$prefix/system.reg" ]; then
      mkdir -p "$prefix"
      wineboot --init >/dev/null 2>&1 || true
    fi
    "$wineserver" -p60 >/dev/null 2>&1 || true   # keep the server alive across test starts
    "$wineserver" -w >/dev/null 2>&1 || true
    # wineserver -w returns at once when the server persists; give wineboot
    # helpers a moment to finish writing the registry.
    [ -f "$prefix/system.reg" ] || { echo "wine prefix $prefix was not created" >&2; exit 1; }
    ;;
  stop)
    "$wineserver" -k >/dev/null 2>&1 || true
    ;;
esac
