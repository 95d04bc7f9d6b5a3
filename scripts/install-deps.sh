#!/usr/bin/env bash
# Installs the Debian 12 packages that the build, the tests and the scripts need, when any is
# missing: the build tools, the libraries that the library and its tests include and link, and
# the tools that tests and scripts run (nm, readelf and objdump; oiiotool for a deep-image test
# and the gallery; python3 for the benchmark table; clang-format for the format check; clang and
# its fuzzer runtime for the fuzz drivers; Slurm and munge for the test of frames on a scheduler;
# the locales, of which it makes de_DE.UTF-8 and tr_TR.UTF-8 for the tests that numbers and names
# ignore a host locale with a decimal comma or Turkish case rules).
set -euo pipefail
packages=(cmake ninja-build g++ ccache pkg-config binutils clang-format python3
          libopenimageio-dev libimath-dev zlib1g-dev libgoogle-perftools-dev
          libgtest-dev libgmock-dev libbenchmark-dev openimageio-tools
          clang-14 libclang-rt-14-dev locales slurm-wlm munge)
# Optional: the benchmarks compare the mesh accelerator with this ray tracer when it is there.
optional=(libembree-dev)

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

# Runs a command as root: directly when this is root, through sudo otherwise.
as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null; then
    sudo "$@"
  else
    echo "install-deps.sh: run as root or install sudo to run: $*" >&2
    return 1
  fi
}
apt_install() { as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@" >/dev/null; }

missing=()
for p in "${packages[@]}"; do installed "$p" || missing+=("$p"); done
if ((${#missing[@]})); then
  echo "install-deps.sh: installing ${missing[*]}"
  as_root apt-get update -qq
  apt_install "${missing[@]}"
fi
for p in "${optional[@]}"; do
  installed "$p" || apt_install "$p" || echo "install-deps.sh: optional $p not installed"
done
for name in de_DE tr_TR; do
  if ! locale -a 2>/dev/null | grep -qix "$name\\.utf-\\?8"; then
    echo "install-deps.sh: making the locale $name.UTF-8 for the locale tests"
    as_root localedef -i "$name" -f UTF-8 "$name.UTF-8" ||
      echo "install-deps.sh: $name.UTF-8 not made; the tests that need it are skipped"
  fi
done
