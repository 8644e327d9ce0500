#!/usr/bin/env bash
# deps-mingw.sh [DIR] [asmjit]: the runtime's decoder libraries for the
# Windows DLL and the JIT example's assembler, cross-compiled with MinGW-w64
# from Debian's source packages (run by ./dev setup; DIR defaults to
# build/deps; "asmjit" builds only the assembler).
#
#   DIR/src/      the source packages, at the versions of cmake/deps-versions.txt
#   DIR/mingw64/  static libraries and headers (runtime/cmake/deps.cmake reads it)
#   DIR/asmjit/   the assembler, static (examples/jit reads it)
#   DIR/logs/     one build log per library
#
# apt reads a source list of its own under DIR/apt, so the machine's apt
# configuration is neither used nor changed (its archive keys still verify
# what is fetched). A stamp in DIR/mingw64 (a hash of the pinned versions,
# this script, the toolchain file and the compiler's version) makes a rerun
# that has nothing new to build return at once; DIR/asmjit has its own, so
# the decoders and the assembler are rebuilt apart.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
DIR=$(mkdir -p "${1:-$ROOT/build/deps}" && cd "${1:-$ROOT/build/deps}" && pwd)
VERSIONS=$ROOT/cmake/deps-versions.txt
TOOLCHAIN=$ROOT/cmake/mingw-w64-x86_64.cmake
PREFIX=$DIR/mingw64
STAGE=$DIR/mingw64.new
SYSROOT=/usr/x86_64-w64-mingw32
ZLIB_A=$SYSROOT/lib/libz.a
ASMJIT_PREFIX=$DIR/asmjit
SUITE="deb-src http://deb.debian.org/debian bookworm main"
ONLY=${2:-}

key=$({
  cat "$VERSIONS" "${BASH_SOURCE[0]}" "$TOOLCHAIN"
  x86_64-w64-mingw32-gcc-posix -dumpfullversion 2>/dev/null || true
} | sha256sum | cut -c1-16)
asmjit_key=$({
  grep '^asmjit[[:space:]]' "$VERSIONS" || true
  cat "${BASH_SOURCE[0]}" "$TOOLCHAIN"
  x86_64-w64-mingw32-g++-posix -dumpfullversion 2>/dev/null || true
} | sha256sum | cut -c1-16)
up_to_date() { [ "$ONLY" = asmjit ] || { [ -f "$PREFIX/.stamp" ] && [ "$(cat "$PREFIX/.stamp")" = "$key" ]; }; }
asmjit_ready() { [ -f "$ASMJIT_PREFIX/.stamp" ] && [ "$(cat "$ASMJIT_PREFIX/.stamp")" = "$asmjit_key" ]; }
up_to_date && asmjit_ready && exit 0
# One build at a time per DIR; a second caller waits and then finds it done.
exec 9>"$DIR/.lock"
flock 9
up_to_date && asmjit_ready && exit 0

die() { echo "deps: $*" >&2; exit 1; }
[ -f "$ZLIB_A" ] || die "$ZLIB_A missing (Debian package libz-mingw-w64-dev)"
command -v x86_64-w64-mingw32-gcc-posix >/dev/null || die "no MinGW-w64 compiler (gcc-mingw-w64-x86-64-posix)"
command -v nasm >/dev/null || die "no nasm (libjpeg-turbo's SIMD code)"
command -v dpkg-source >/dev/null || die "no dpkg-source (Debian package dpkg-dev)"

declare -A VERSION=()
while read -r pkg ver rest; do
  case $pkg in '' | '#'*) continue ;; esac
  [ -n "$ver" ] && [ -z "$rest" ] || die "$VERSIONS: bad line: $pkg $ver $rest"
  VERSION[$pkg]=$ver
done <"$VERSIONS"

# apt with a configuration of our own: one deb-src line, no preferences.
APT_DIR=$DIR/apt
mkdir -p "$APT_DIR/lists/partial" "$APT_DIR/cache/archives/partial" "$APT_DIR/parts"
echo "$SUITE" >"$APT_DIR/sources.list"
APT_OPTS=(
  -o Dir::Etc::SourceList="$APT_DIR/sources.list"
  -o Dir::Etc::SourceParts="$APT_DIR/parts"
  -o Dir::Etc::Preferences="$APT_DIR/preferences"
  -o Dir::Etc::PreferencesParts="$APT_DIR/parts"
  -o Dir::State::Lists="$APT_DIR/lists"
  -o Dir::Cache="$APT_DIR/cache"
  -o APT::Sandbox::User="$(id -un)"
)
lists_fresh=0
update_lists() {
  [ "$lists_fresh" = 1 ] && return 0
  apt-get -qq "${APT_OPTS[@]}" update >"$DIR/logs/apt-update.log" 2>&1 ||
    { tail -n 20 "$DIR/logs/apt-update.log" >&2; die "apt-get update of '$SUITE' failed"; }
  lists_fresh=1
}

# fetch <source package>: unpack it once; prints its source tree.
fetch() {
  local pkg=$1 ver=${VERSION[$1]:?$1 is not pinned in $VERSIONS} d
  # No epoch colon in the path: make cannot take one.
  d=$DIR/src/${pkg}_${ver#*:}
  if [ ! -f "$d/.unpacked" ]; then
    update_lists
    rm -rf "$d"
    mkdir -p "$d"
    if ! (cd "$d" && apt-get -q "${APT_OPTS[@]}" source --only-source "$pkg=$ver") >"$DIR/logs/$pkg-fetch.log" 2>&1; then
      local have
      have=$(apt-cache "${APT_OPTS[@]}" showsrc --only-source "$pkg" 2>/dev/null | sed -n 's/^Version: //p' | tr '\n' ' ')
      tail -n 5 "$DIR/logs/$pkg-fetch.log" >&2
      die "cannot fetch $pkg $ver (pinned in cmake/deps-versions.txt); Debian has: ${have:-nothing}"
    fi
    touch "$d/.unpacked"
  fi
  find "$d" -mindepth 1 -maxdepth 1 -type d | head -n 1
}

# build <name> <source tree> [cmake options...]: configure, build and install
# one library into the stage (or into $INTO).
build() {
  local name=$1 src=$2 log=$DIR/logs/$1.log b=$DIR/build/$1 t=$SECONDS
  shift 2
  rm -rf "$b"
  {
    cmake -S "$src" -B "$b" -G "Unix Makefiles" \
      -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_INSTALL_PREFIX="${INTO:-$STAGE}" \
      -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF "$@" &&
      cmake --build "$b" -j "$JOBS" &&
      cmake --install "$b"
  } >"$log" 2>&1 || { tail -n 40 "$log" >&2; die "$name failed (log: $log)"; }
  echo "deps: $name built ($((SECONDS - t)) s)"
}

mkdir -p "$DIR/logs" "$DIR/src"
started=$SECONDS

# The assembler of examples/jit: one static library, x86 only.
if ! asmjit_ready; then
  asmjit_src=$(fetch asmjit)
  rm -rf "$ASMJIT_PREFIX.new"
  INTO=$ASMJIT_PREFIX.new build asmjit "$asmjit_src" -DASMJIT_STATIC=ON -DASMJIT_TEST=OFF \
    -DASMJIT_NO_FOREIGN=ON -DASMJIT_NO_NATVIS=ON
  [ -f "$ASMJIT_PREFIX.new/lib/libasmjit.a" ] || die "libasmjit.a was not installed"
  mkdir -p "$ASMJIT_PREFIX.new/licenses/asmjit"
  cp "$asmjit_src/debian/copyright" "$asmjit_src/LICENSE.md" "$ASMJIT_PREFIX.new/licenses/asmjit/"
  echo "$asmjit_key" >"$ASMJIT_PREFIX.new/.stamp"
  rm -rf "$ASMJIT_PREFIX" "$DIR/build/asmjit"
  mv "$ASMJIT_PREFIX.new" "$ASMJIT_PREFIX"
fi
up_to_date && exit 0
# Fetch everything first: a version Debian dropped fails before any build.
declare -A SRC=()
for pkg in libogg libvorbis libpng1.6 libjpeg-turbo freetype harfbuzz; do
  SRC[$pkg]=$(fetch "$pkg")
done
echo "deps: sources ready ($((SECONDS - started)) s)"

rm -rf "$STAGE"
mkdir -p "$STAGE"
# Only the stage's own .pc files: nothing of the build machine's.
export PKG_CONFIG_LIBDIR=$STAGE/lib/pkgconfig PKG_CONFIG_PATH=
unset PKG_CONFIG_SYSROOT_DIR
ZLIB=(-DZLIB_LIBRARY="$ZLIB_A" -DZLIB_INCLUDE_DIR="$SYSROOT/include")
PNG=(-DPNG_LIBRARY="$STAGE/lib/libpng16.a" -DPNG_PNG_INCLUDE_DIR="$STAGE/include")

# Two chains side by side: HarfBuzz is one large source file that takes as
# long as the others together.
(
  build libogg "${SRC[libogg]}" -DINSTALL_DOCS=OFF
  build libvorbis "${SRC[libvorbis]}" \
    -DOGG_INCLUDE_DIR="$STAGE/include" -DOGG_LIBRARY="$STAGE/lib/libogg.a"
  build libjpeg-turbo "${SRC[libjpeg-turbo]}" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON \
    -DWITH_TURBOJPEG=OFF -DWITH_SIMD=ON -DREQUIRE_SIMD=ON -DCMAKE_ASM_NASM_COMPILER=nasm
) &
side=$!
trap 'kill "$side" 2>/dev/null || true' EXIT
build libpng "${SRC[libpng1.6]}" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF \
  -DPNG_EXECUTABLES=OFF -DSKIP_INSTALL_PROGRAMS=ON "${ZLIB[@]}"
build freetype "${SRC[freetype]}" -DFT_REQUIRE_ZLIB=ON -DFT_REQUIRE_PNG=ON \
  -DFT_DISABLE_BZIP2=ON -DFT_DISABLE_BROTLI=ON -DFT_DISABLE_HARFBUZZ=ON "${ZLIB[@]}" "${PNG[@]}"
build harfbuzz "${SRC[harfbuzz]}" -DHB_HAVE_FREETYPE=ON -DHB_HAVE_GLIB=OFF -DHB_HAVE_ICU=OFF \
  -DHB_HAVE_GRAPHITE2=OFF -DHB_HAVE_GOBJECT=OFF -DHB_HAVE_INTROSPECTION=OFF \
  -DHB_BUILD_UTILS=OFF -DHB_BUILD_SUBSET=OFF \
  -DFREETYPE_LIBRARY="$STAGE/lib/libfreetype.a" \
  -DFREETYPE_INCLUDE_DIR_ft2build="$STAGE/include/freetype2" \
  -DFREETYPE_INCLUDE_DIR_freetype2="$STAGE/include/freetype2"
wait "$side" || die "a library failed (logs: $DIR/logs)"
trap - EXIT

for lib in libogg libvorbis libvorbisfile libpng16 libjpeg libfreetype libharfbuzz; do
  [ -f "$STAGE/lib/$lib.a" ] || die "$lib.a was not installed"
done
# libjpeg-turbo's tools and documents are of no use here; the licences are,
# for whoever ships the DLL (deps.cmake installs them).
rm -rf "$STAGE/bin" "$STAGE/share"
for pkg in "${!SRC[@]}"; do
  mkdir -p "$STAGE/licenses/$pkg"
  cp "${SRC[$pkg]}/debian/copyright" "$STAGE/licenses/$pkg/copyright"
  find "${SRC[$pkg]}" -maxdepth 1 -type f \( -name 'COPYING*' -o -name 'LICENSE*' -o -name README.ijg \) \
    -exec cp {} "$STAGE/licenses/$pkg/" \;
done
cp "${SRC[freetype]}/docs/FTL.TXT" "$STAGE/licenses/freetype/"
mkdir -p "$STAGE/licenses/zlib"
cp /usr/share/doc/libz-mingw-w64-dev/copyright "$STAGE/licenses/zlib/copyright"
cp "$VERSIONS" "$STAGE/versions.txt"
echo "$key" >"$STAGE/.stamp"
rm -rf "$PREFIX" "$DIR/build"
mv "$STAGE" "$PREFIX"
echo "deps: built into $PREFIX in $((SECONDS - started)) s"
