#!/usr/bin/env bash
# ./dev demo [--windows]: build and run the demo host; files land in build/demo.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
preset=native
[ "${1:-}" = "--windows" ] && preset=windows
[ -f "build/$preset/CMakeCache.txt" ] || cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "${JOBS:-$(nproc)}" --target velmor_demo velmor_dynload >/dev/null
if [ "$preset" = windows ]; then
  cmake --build --preset windows -j "${JOBS:-$(nproc)}" --target velmor_graphics >/dev/null
  prefix="$root/build/windows/wineprefix"
  cmake/wine-prefix.sh init "$prefix" "$(command -v wineserver)"
  out=$(WINEPREFIX=$prefix winepath -w "$root/build/demo" 2>/dev/null)
  mkdir -p build/demo
  WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" wine build/windows/bin/velmor_demo.exe "$out"
  cmake/wine-prefix.sh stop "$prefix" "$(command -v wineserver)"
else
  cmake --build --preset native -j "${JOBS:-$(nproc)}" --target velmor_graphics >/dev/null
  build/native/bin/velmor_demo "$root/build/demo"
fi
echo
echo "files in build/demo:"
ls -l build/demo | sed 1d
