#!/usr/bin/env bash
# Renders every example scene at a small size and fails when any of them fails: the check that
# CI makes of examples/scenes/. With --gallery it renders them at the size of the README's
# gallery instead, with more samples a pixel so that they look clean, and writes
# docs/gallery/NAME.jpg.
# Usage: scripts/render-examples.sh [--gallery]   (KI_JOBS=n limits the build to n jobs)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)

mode=check width=160 out="$repo/build/examples" extra=()
case "${1:-}" in
  "") ;;
  --gallery) mode=gallery width=480 out="$repo/build/gallery" extra=("$repo/examples/scenes/gallery.ksf") ;;
  *) echo "usage: $0 [--gallery]" >&2; exit 2 ;;
esac

# Files that change a scene rather than make one.
overlays=(preview.ksf gallery.ksf)

"$repo/scripts/install-deps.sh"
echo "render-examples.sh: building the release preset ..."
(cd "$repo" && cmake --preset release >/dev/null &&
  cmake --build --preset release --target render_scene constant_volume_example -j "${KI_JOBS:-$(nproc)}" >/dev/null)
host="$repo/build/release/bin/render_scene"
export KI_EXAMPLE_TEXTURES="$repo/examples/scenes/textures"
export KI_EXAMPLE_VOLUMES="$repo/build/release/examples/volumes"
export KI_EXAMPLE_PARTS="$repo/examples/scenes/parts"

# Renders one scene in a folder of its own, since every scene writes into the working directory.
render() {
  local scene=$1 dir
  dir="$out/$(basename "$1" .ksf)"
  rm -rf "$dir" && mkdir -p "$dir"
  local start=$SECONDS
  if (cd "$dir" && "$host" -r "$width" "$scene" "${extra[@]}" >render.log 2>&1) && grep -q '^image: ' "$dir/render.log"; then
    echo "  $(basename "$scene"): $((SECONDS - start)) s"
  else
    echo "  $(basename "$scene"): FAILED (log in $dir/render.log)" >&2
    tail -n 20 "$dir/render.log" >&2
    return 1
  fi
}

# The first image that a scene wrote, as a JPEG beside the README: the best quality that stays
# under 80 KiB, since fine detail such as fur takes more bytes than the rest.
to_gallery() {
  local name=$1 image jpeg="$repo/docs/gallery/$1.jpg" quality
  image=$(sed -n 's/^image: //p' "$out/$name/render.log" | head -n 1)
  mkdir -p "$repo/docs/gallery"
  for quality in 95 90 85 80 75 70; do
    oiiotool --nosoftwareattrib "$image" --ch R,G,B --eraseattrib ".*" --compression "jpeg:$quality" -o "$jpeg"
    (($(stat -c %s "$jpeg") < 80 * 1024)) && break
  done
  echo "  docs/gallery/$name.jpg: $(($(stat -c %s "$jpeg") / 1024)) KiB at quality $quality"
}

echo "render-examples.sh: rendering the example scenes $width pixels wide"
failed=0 count=0
for scene in "$repo"/examples/scenes/*.ksf; do
  [[ " ${overlays[*]} " == *" $(basename "$scene") "* ]] && continue
  count=$((count + 1))
  if render "$scene"; then
    [[ $mode == gallery ]] && to_gallery "$(basename "$scene" .ksf)"
  else
    failed=$((failed + 1))
  fi
done
if ((failed)); then
  echo "render-examples.sh: $failed of $count scenes failed" >&2
  exit 1
fi
echo "render-examples.sh: all $count scenes rendered (images in ${out#"$repo"/})"
