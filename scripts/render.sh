#!/usr/bin/env bash
# Renders scene files with the example host: installs what the build needs when anything is
# missing, builds the release preset, renders and says where the images are.
# Usage: scripts/render.sh [FILE...]      (KI_JOBS=n limits the build to n jobs)
#   With no file it renders examples/scenes/showcase.ksf into build/renders/showcase.png.
#   Files given are loaded in order into one scene and rendered from the current directory,
#   so relative names inside them (includes, output files) are relative to it.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)

"$repo/scripts/install-deps.sh"
echo "render.sh: building the release preset ..."
(cd "$repo" && cmake --preset release >/dev/null && cmake --build --preset release --target render_scene constant_volume_example -j "${KI_JOBS:-$(nproc)}" >/dev/null)
host="$repo/build/release/bin/render_scene"
# The example scenes find their textures and the example volume library through these.
export KI_EXAMPLE_TEXTURES="${KI_EXAMPLE_TEXTURES:-$repo/examples/scenes/textures}"
export KI_EXAMPLE_VOLUMES="${KI_EXAMPLE_VOLUMES:-$repo/build/release/examples/volumes}"
export KI_EXAMPLE_PARTS="${KI_EXAMPLE_PARTS:-$repo/examples/scenes/parts}"

log=$(mktemp)
trap 'rm -f "$log"' EXIT
if (($#)); then
  status=0
  "$host" "$@" | tee "$log" || status=$?
else
  mkdir -p "$repo/build/renders"
  status=0
  (cd "$repo/build/renders" && "$host" "$repo/examples/scenes/showcase.ksf") | tee "$log" || status=$?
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
