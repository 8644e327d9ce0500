#!/usr/bin/env bash
# package.sh: build the release archives under dist/ (run by ./dev package).
#
#   dist/velmor_dynload-<version>-linux-x64.tar.gz    (preset native)
#   dist/velmor_dynload-<version>-windows-x64.zip     (preset windows)
#
# Each holds one directory velmor_dynload-<version>-<platform>/ with what
# `cmake --install` puts into a prefix (library, import libraries, headers,
# CMake package, pkg-config file, graphics runtime when built, docs), the
# evidence file tool in bin/, the binaries stripped, and README.md at its top.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}

version=$(sed -n 's/^project(velmor_dynload VERSION \([0-9][0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "package: no project version in CMakeLists.txt" >&2; exit 1; }

stage_root=dist/stage
rm -rf "$stage_root"
mkdir -p "$stage_root"

# stage <preset> <platform>: build the preset and install it into the stage.
stage() {
  local preset=$1 platform=$2
  local name="velmor_dynload-$version-$platform" dir
  dir="$ROOT/$stage_root/$name"
  [ -f "build/$preset/CMakeCache.txt" ] || cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$JOBS" >"build/package-$preset.log" 2>&1 ||
    { tail -n 40 "build/package-$preset.log"; echo "package: build of $preset failed" >&2; exit 1; }
  cmake --install "build/$preset" --prefix "$dir" --strip >/dev/null
  # install --strip covers the library; the runtime is installed as a file.
  local strip
  strip=$(sed -n 's/^CMAKE_STRIP:FILEPATH=//p' "build/$preset/CMakeCache.txt")
  find "$dir" -type f \( -name 'velmor_graphics.dll' -o -name 'libvelmor_graphics.so' \) \
    -exec "$strip" --strip-unneeded {} \;
  # The top-level copy points its links at the installed docs.
  sed 's#](docs/#](share/doc/velmor_dynload/docs/#g' README.md >"$dir/README.md"
  echo "$name"
}

mkdir -p dist
linux=$(stage native linux-x64)
rm -f "dist/$linux.tar.gz"
tar -C "$stage_root" --owner=0 --group=0 --numeric-owner --sort=name -czf "dist/$linux.tar.gz" "$linux"

windows=$(stage windows windows-x64)
rm -f "dist/$windows.zip"
(cd "$stage_root" && zip -qr -X "../$windows.zip" "$windows")

rm -rf "$stage_root"

# Each archive holds what an embedder takes: libraries, headers, CMake
# package, runtime, the evidence file tool and README.
require() {
  local archive=$1 listing=$2 f
  shift 2
  for f in "$@"; do
    grep -qx "$f" <<<"$listing" || { echo "package: $archive lacks $f" >&2; exit 1; }
  done
}
major=${version%%.*}
require "$linux.tar.gz" "$(tar -tzf "dist/$linux.tar.gz")" \
  "$linux/README.md" "$linux/bin/velmor-evidence" "$linux/include/velmor_dynload.h" "$linux/include/velmor_graphics.h" \
  "$linux/lib/libvelmor_dynload.so" "$linux/lib/libvelmor_dynload.so.$major" "$linux/lib/libvelmor_dynload.so.$version" \
  "$linux/lib/libvelmor_graphics.so" "$linux/lib/pkgconfig/velmor_dynload.pc" \
  "$linux/lib/cmake/velmor_dynload/velmor_dynloadConfig.cmake" "$linux/share/doc/velmor_dynload/README.md" \
  "$linux/share/doc/velmor_dynload/docs/README.md"
require "$windows.zip" "$(unzip -Z1 "dist/$windows.zip")" \
  "$windows/README.md" "$windows/include/velmor_dynload.h" "$windows/include/velmor_graphics.h" \
  "$windows/bin/velmor_dynload.dll" "$windows/bin/velmor_graphics.dll" "$windows/bin/velmor-evidence.exe" \
  "$windows/lib/libvelmor_dynload.dll.a" "$windows/lib/velmor_dynload.lib" "$windows/lib/velmor_dynload.def" \
  "$windows/lib/cmake/velmor_dynload/velmor_dynloadConfig.cmake" "$windows/share/doc/velmor_dynload/README.md" \
  "$windows/share/doc/velmor_dynload/docs/README.md"

for archive in "dist/$linux.tar.gz" "dist/$windows.zip"; do
  echo "$archive ($(du -h "$archive" | cut -f1))"
done
