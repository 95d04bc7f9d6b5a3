#!/usr/bin/env bash
# Installs a build into a temporary prefix and builds the host of tests/install against it, once
# through the CMake package and once through pkg-config; both hosts render their image. Fails
# when an installed file names a path of the build machine.
# Usage: scripts/check-install.sh [preset]   (release by default; the preset must be built)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
preset=${1:-release}
build="$repo/build/$preset"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
echo "check-install.sh: installed into a temporary prefix:"
(cd "$prefix" && find . -type f -o -type l | sort | sed 's|^\./|  |')

# The installed tree must be movable and must not depend on this machine's folders.
if grep -rl --binary-files=text -e "$repo" -e "$prefix" "$prefix" >"$work/paths"; then
  echo "check-install.sh: installed files name a path of this machine:" >&2
  cat "$work/paths" >&2
  exit 1
fi
soname=$(objdump -p "$prefix"/lib*/libki.so | sed -n 's/^ *SONAME *//p')
[[ $soname == libki.so.[0-9]* ]] || { echo "check-install.sh: libki.so has SONAME '$soname'" >&2; exit 1; }
libdir=$(dirname "$(find "$prefix" -name libki.so | head -n 1)")

# Moved after the install, as a package manager or a user may do.
mv "$prefix" "$work/moved"
prefix="$work/moved"
libdir=${libdir/"$work/prefix"/"$prefix"}

echo "check-install.sh: the host through find_package(Kivrel)"
cmake -S "$repo/tests/install" -B "$work/cmake-host" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-host" >/dev/null
(cd "$work/cmake-host" && LD_LIBRARY_PATH="$libdir" ./hello && test -s hello.png)

echo "check-install.sh: the host through pkg-config"
mkdir -p "$work/pc-host"
export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046 # the flags are words
cc -std=c99 -Wall -Wextra -Werror $(pkg-config --cflags kivrel) "$repo/tests/install/hello.c" \
  $(pkg-config --libs kivrel) -o "$work/pc-host/hello"
(cd "$work/pc-host" && LD_LIBRARY_PATH="$libdir" ./hello && test -s hello.png)

echo "check-install.sh: both hosts built against the installed library and rendered"
