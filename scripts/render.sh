#!/usr/bin/env bash
# Renders scene files with the example host: installs what the build needs when anything is
# missing, builds the release preset, renders and says where the images are.
# Usage: scripts/render.sh [FILE...]
#   With no file it renders examples/scenes/showcase.ksf into build/renders/showcase.png.
#   Files given are loaded in order into one scene and rendered from the current directory,
#   so relative names inside them (includes, output files) are relative to it.
#   KI_JOBS=n limits the build to n jobs and the render to n threads.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
if [ -n "${KI_JOBS:-}" ] && ! [[ $KI_JOBS =~ ^[1-9][0-9]*$ ]]; then
  echo "render.sh: KI_JOBS must be a positive number, not \"$KI_JOBS\"" >&2
  exit 2
fi
jobs=${KI_JOBS:-$(nproc)}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"$repo/scripts/install-deps.sh"
echo "render.sh: building the library and the example host (release preset, $jobs jobs);" \
  "a first build compiles the whole library and can take several minutes"
build() {
  cd "$repo" && cmake --preset release >/dev/null &&
    cmake --build --preset release --target render_scene constant_volume_example -j "$jobs"
}
# On a terminal the build shows its progress line; elsewhere its output is shown only if it fails.
if [ -t 1 ]; then
  (build)
elif ! (build) >"$tmp/build.log" 2>&1; then
  tail -n 40 "$tmp/build.log" >&2
  echo "render.sh: the build failed" >&2
  exit 1
fi
host="$repo/build/release/bin/render_scene"
# A last scene file that bounds the render's threads, after whatever the scene set.
limits=()
if [ -n "${KI_JOBS:-}" ]; then
  printf 'options\n{\n threads %s\n}\n' "$KI_JOBS" >"$tmp/threads.ksf"
  limits=("$tmp/threads.ksf")
fi
# The example scenes find their textures and the example volume library through these.
export KI_EXAMPLE_TEXTURES="${KI_EXAMPLE_TEXTURES:-$repo/examples/scenes/textures}"
export KI_EXAMPLE_VOLUMES="${KI_EXAMPLE_VOLUMES:-$repo/build/release/examples/volumes}"
export KI_EXAMPLE_PARTS="${KI_EXAMPLE_PARTS:-$repo/examples/scenes/parts}"

log="$tmp/render.log"
if (($#)); then
  status=0
  "$host" "$@" "${limits[@]}" | tee "$log" || status=$?
else
  mkdir -p "$repo/build/renders"
  status=0
  (cd "$repo/build/renders" && "$host" "$repo/examples/scenes/showcase.ksf" "${limits[@]}") | tee "$log" || status=$?
fi
if ((status)); then
  echo "render.sh: the render failed" >&2
  exit "$status"
fi
if grep -q '^image: ' "$log"; then
  echo "render.sh: the image is at"
  sed -n 's/^image: /  /p' "$log"
else
  echo "render.sh: the scene has no output file (its drivers write none)"
fi
