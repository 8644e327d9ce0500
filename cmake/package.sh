#!/usr/bin/env bash
# package.sh: build the release archives under dist/ (run by ./dev package).
#
#   dist/velmor_dynload-<version>-linux-x64.tar.gz    (preset native)
#   dist/velmor_dynload-<version>-windows-x64.zip     (preset windows)
#
# Each holds one directory velmor_dynload-<version>-<platform>/ with what
# `cmake --install --strip` puts into a prefix (library, import libraries,
# headers, CMake package, pkg-config file, graphics runtime when built,
# docs), the evidence file tool in bin/, and README.md at its top.
#
# The binaries come from release trees of their own, build/release/<preset>:
# VELMOR_RECORD_SOURCE_DIR=OFF (no path of this machine compiled in, no
# search of its build tree), no tests, no benchmarks.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}

version=$(sed -n 's/^project(velmor_dynload VERSION \([0-9][0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "package: no project version in CMakeLists.txt" >&2; exit 1; }

stage_root=dist/stage
rm -rf "$stage_root"
mkdir -p "$stage_root"

# stage <preset> <platform>: the release build of the preset, installed
# stripped into the stage.
stage() {
  local preset=$1 platform=$2
  local name="velmor_dynload-$version-$platform" dir build="build/release/$preset"
  dir="$ROOT/$stage_root/$name"
  mkdir -p "$build"
  { cmake --preset "$preset" -B "$build" -DVELMOR_RECORD_SOURCE_DIR=OFF \
      -DVELMOR_BUILD_TESTS=OFF -DVELMOR_BUILD_BENCHMARKS=OFF &&
    cmake --build "$build" -j "$JOBS"; } >"$build.log" 2>&1 ||
    { tail -n 40 "$build.log" >&2; echo "package: release build of $preset failed (see $build.log)" >&2; exit 1; }
  cmake --install "$build" --prefix "$dir" --strip >/dev/null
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
# package, signature table, runtime, the evidence file tool and README.
require() {
  local archive=$1 listing=$2 f
  shift 2
  for f in "$@"; do
    grep -qx "$f" <<<"$listing" || { echo "package: $archive lacks $f" >&2; exit 1; }
  done
}
major=${version%%.*}
require "$linux.tar.gz" "$(tar -tzf "dist/$linux.tar.gz")" \
  "$linux/README.md" "$linux/bin/velmor-evidence" "$linux/include/velmor_dynload.h" "$linux/include/velmor_graphics.h" "$linux/include/velmor_ids.h" \
  "$linux/share/velmor_dynload/exports.tsv" \
  "$linux/lib/libvelmor_dynload.so" "$linux/lib/libvelmor_dynload.so.$major" "$linux/lib/libvelmor_dynload.so.$version" \
  "$linux/lib/libvelmor_graphics.so" "$linux/lib/pkgconfig/velmor_dynload.pc" \
  "$linux/lib/cmake/velmor_dynload/velmor_dynloadConfig.cmake" "$linux/share/doc/velmor_dynload/README.md" \
  "$linux/share/doc/velmor_dynload/runtime/README.md" \
  "$linux/share/doc/velmor_dynload/docs/README.md"
require "$windows.zip" "$(unzip -Z1 "dist/$windows.zip")" \
  "$windows/README.md" "$windows/include/velmor_dynload.h" "$windows/include/velmor_graphics.h" "$windows/include/velmor_ids.h" \
  "$windows/share/velmor_dynload/exports.tsv" \
  "$windows/bin/velmor_dynload.dll" "$windows/bin/velmor_graphics.dll" "$windows/bin/velmor-evidence.exe" \
  "$windows/lib/libvelmor_dynload.dll.a" "$windows/lib/velmor_dynload.lib" "$windows/lib/velmor_dynload.def" \
  "$windows/lib/cmake/velmor_dynload/velmor_dynloadConfig.cmake" "$windows/share/doc/velmor_dynload/README.md" \
  "$windows/share/doc/velmor_dynload/runtime/README.md" \
  "$windows/share/doc/velmor_dynload/docs/README.md"

# What the archives hold, unpacked outside this tree as a user unpacks them.
check=$(mktemp -d)
trap 'rm -rf "$check"' EXIT
tar -C "$check" -xzf "dist/$linux.tar.gz"
(cd "$check" && unzip -q "$ROOT/dist/$windows.zip")

# No path of this machine: neither the tree nor the release build trees.
holding=$(cmake/build-paths.sh "$check" "$ROOT" "$ROOT/build/release")
[ -z "$holding" ] || { echo "package: files hold a path of the build machine ($ROOT):" >&2; echo "$holding" >&2; exit 1; }

# Libraries and programs stripped and executable.
for f in "$linux/lib/libvelmor_dynload.so.$version" "$linux/lib/libvelmor_graphics.so" "$linux/bin/velmor-evidence"; do
  readelf -S --wide "$check/$f" | grep -qE '[[:space:]]\.(symtab|debug_)' && { echo "package: $f is not stripped" >&2; exit 1; }
  [ "$(stat -c %a "$check/$f")" = 755 ] || { echo "package: $f is not mode 755" >&2; exit 1; }
done
for f in "$windows/bin/velmor_dynload.dll" "$windows/bin/velmor_graphics.dll" "$windows/bin/velmor-evidence.exe"; do
  x86_64-w64-mingw32-objdump -h "$check/$f" | grep -qE '[[:space:]]\.debug_' && { echo "package: $f is not stripped" >&2; exit 1; }
  [ "$(stat -c %a "$check/$f")" = 755 ] || { echo "package: $f is not mode 755" >&2; exit 1; }
done

# A host linked as the README shows (pkg-config, rpath) runs from the
# unpacked Linux package: the runtime set up beside it or named by
# VELMOR_RUNTIME_LIBRARY_PATH; without either, no runtime is found, though
# this machine has its build trees.
export PKG_CONFIG_PATH=$check/$linux/lib/pkgconfig
mkdir -p "$check/host" "$check/run"
# shellcheck disable=SC2046
cc tests/consumer/project/main.c -DCONSUMER_WITH_RUNTIME $(pkg-config --cflags --libs velmor_dynload) \
  -Wl,-rpath,"$(pkg-config --variable=libdir velmor_dynload)" -o "$check/host/host"
runtime=$(pkg-config --variable=graphics_runtime velmor_dynload)
[ -f "$runtime" ] || { echo "package: pkg-config's graphics_runtime is not there: $runtime" >&2; exit 1; }
run_host() {
  (cd "$check/run" && rm -f consumer_canvas.bmp &&
    env -u LD_LIBRARY_PATH -u VELMOR_RUNTIME_LIBRARY_PATH -u VELMOR_RUNTIME_DLL_PATH "$@" "$check/host/host" 2>&1)
}
expect_host() {
  local want=$1 canvas=$2 setup=$3 out got=no
  shift 3
  out=$(run_host "$@") || true
  [ -f "$check/run/consumer_canvas.bmp" ] && got=yes
  [ "$out" = "$want" ] && [ "$got" = "$canvas" ] ||
    { echo "package: host with $setup printed \"$out\", canvas written: $got" >&2; exit 1; }
}
expect_host "consumer_c: the graphics runtime dumps its canvas" no "no runtime set up"
expect_host "consumer_c ok" yes "VELMOR_RUNTIME_LIBRARY_PATH" VELMOR_RUNTIME_LIBRARY_PATH="$runtime"
cp "$runtime" "$check/host/"
expect_host "consumer_c ok" yes "the runtime beside it"

for archive in "dist/$linux.tar.gz" "dist/$windows.zip"; do
  echo "$archive ($(du -h "$archive" | cut -f1))"
done
