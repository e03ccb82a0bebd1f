#!/usr/bin/env bash
# Builds the Windows executable and packs the release archive:
#   revazov-<version>-windows-x64.zip
#     revazov-<version>-windows-x64/revazov.exe
#     revazov-<version>-windows-x64/README.txt     (for presenters)
#     revazov-<version>-windows-x64/licenses/...   (third-party licence texts)
#
#   tools/package-release.sh [--build-dir build/windows] [--out dist] [--no-build]
#
# --no-build packs the exe already in the build folder as it is.
# Needs the tools of tools/setup-debian and `npm ci` done. The archive's
# timestamps are those of the last commit, so a rebuild of the same commit
# gives the same bytes.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

build=build/windows
out=dist
make=1
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --no-build) make=0; shift ;;
    *) echo "usage: tools/package-release.sh [--build-dir DIR] [--out DIR] [--no-build]" >&2; exit 64 ;;
  esac
done

if [ "$make" = 1 ]; then
  if [ ! -f "$build/CMakeCache.txt" ]; then
    if [ "$build" = build/windows ]; then
      cmake --preset windows
    else
      cmake -S . -B "$build" -G Ninja --toolchain "$root/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release
    fi
  fi
  cmake --build "$build" --target revazov
fi
[ -f "$build/revazov.exe" ] || { echo "$build/revazov.exe is missing" >&2; exit 1; }

version=$(sed -n 's/^project(revazov VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "no project version in CMakeLists.txt" >&2; exit 1; }
name=revazov-$version-windows-x64
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
dir=$stage/$name
mkdir -p "$dir/licenses"

x86_64-w64-mingw32-strip -o "$dir/revazov.exe" "$build/revazov.exe"

# Notepad on every Windows 10 reads UTF-8 with a byte-order mark and CRLF.
{ printf '\xef\xbb\xbf'; sed 's/$/\r/' tools/release/README.txt; } > "$dir/README.txt"

# The page's library and model, and Boost in the host.
node tools/gather-licenses.mjs --modules "$root/node_modules" --out "$dir/licenses" > /dev/null
# The MinGW-w64 C runtime, winpthreads and GCC's runtime libraries are linked
# statically into the exe; their notices travel with it.
cp /usr/share/doc/mingw-w64-x86-64-dev/copyright "$dir/licenses/mingw-w64-runtime-copyright.txt"
cp /usr/share/doc/gcc-mingw-w64-x86-64-posix-runtime/copyright "$dir/licenses/gcc-runtime-copyright.txt"
for f in "$dir"/licenses/*; do
  sed -i 's/\r$//; s/$/\r/' "$f"
done

stamp=$(git log -1 --format=%ct 2>/dev/null || date +%s)
find "$dir" -exec touch -h -d "@$stamp" {} +
mkdir -p "$out"
archive=$(cd "$out" && pwd)/$name.zip
rm -f "$archive"
(cd "$stage" && find "$name" | LC_ALL=C sort | TZ=UTC zip -X -q -9 "$archive" -@)
echo "$archive"
