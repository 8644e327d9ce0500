#!/usr/bin/env bash
# wine-prefix.sh init|stop PREFIX WINESERVER
# init: create the private prefix once (no Mono or Gecko prompts) and wait
#       until its server has settled, so tests may then start in parallel.
# stop: end the prefix's wineserver so nothing is left running.
set -eu
action=$1 prefix=$2 wineserver=$3
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml,winedbg.exe="
case $action in
  init)
    if [ ! -f "$prefix/system.reg" ]; then
      mkdir -p "$prefix"
      wineboot --init >/dev/null 2>&1 || true
    fi
    # Wait until wineboot's server has written the registry and exited.
    "$wineserver" -w >/dev/null 2>&1 || true
    [ -f "$prefix/system.reg" ] || { echo "wine prefix $prefix was not created" >&2; exit 1; }
    ;;
  stop)
    "$wineserver" -k >/dev/null 2>&1 || true
    ;;
esac
