#!/usr/bin/env bash
# ./dev demo [--windows]: build and run the demo host; files land in
# build/demo/native or build/demo/windows. Then the JIT example plays its
# guest routine (generated machine code calling the exports). Ends with the
# decoded evidence and the path of its report.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
preset=native
[ "${1:-}" = "--windows" ] && preset=windows
demo=build/demo/$preset
[ -f "build/$preset/CMakeCache.txt" ] || cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "${JOBS:-$(nproc)}" --target velmor_demo velmor_jit_example velmor_dynload velmor_graphics velmor-evidence >/dev/null
mkdir -p "$demo"
if [ "$preset" = windows ]; then
  prefix="$root/build/windows/wineprefix"
  cmake/wine-prefix.sh init "$prefix" "$(command -v wineserver)"
  run() { WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" wine "$@"; }
  win() { WINEPREFIX=$prefix winepath -w "$1" 2>/dev/null; }
  tool=build/windows/bin/velmor-evidence.exe
  out=$(win "$root/$demo")
  sep='\'
else
  run() { "$@"; }
  tool=build/native/bin/velmor-evidence
  out=$root/$demo
  sep=/
fi
exe=$([ "$preset" = windows ] && echo .exe || true)
run "build/$preset/bin/velmor_demo$exe" "$out"
echo
echo "the JIT example: a guest routine compiled to machine code at run time:"
run "build/$preset/bin/velmor_jit_example$exe" || echo "(the JIT example failed)"
echo
echo "decoded evidence ($demo/evidence.tsv):"
run "$tool" decode "$out${sep}evidence.tsv" || echo "(decode failed)"
echo
run "$tool" report "$out${sep}evidence.tsv" -o "$out${sep}report.html" >/dev/null
[ "$preset" = windows ] && cmake/wine-prefix.sh stop "$prefix" "$(command -v wineserver)"
echo "files in $demo:"
ls -l "$demo" | sed 1d
echo
echo "report: $root/$demo/report.html"
