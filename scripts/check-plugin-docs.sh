#!/usr/bin/env bash
# Builds what docs/plugins.md tells a plug-in writer to build, exactly as it says: every C
# file that the page holds (a fenced block that starts with "/* NAME.c: ..."), then every
# "cc" line of its shell blocks, run from the top of the repository with KIVREL pointing at it.
# The page's scene then renders with the page's own shader, which must give, light for light,
# what the built-in lambert gives.
# Usage: scripts/check-plugin-docs.sh   (KI_JOBS=n limits the build to n jobs)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
page="$repo/docs/plugins.md"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$repo" && cmake --preset release >/dev/null &&
  cmake --build --preset release --target render_scene -j "${KI_JOBS:-$(nproc)}" >/dev/null)

# The fenced blocks of the page, each into work/blocks/N.LANG, in order.
mkdir -p "$work/blocks"
awk -v dir="$work/blocks" '
  /^```/ && !inside { inside = 1; lang = substr($0, 4); n++; file = sprintf("%s/%03d.%s", dir, n, lang ? lang : "text"); next }
  /^```/ && inside { inside = 0; close(file); next }
  inside { print > file }
' "$page"

# The C files that the page gives whole, named by their first line.
files=0
for block in "$work"/blocks/*.c; do
  name=$(sed -n '1s|^/\* \([A-Za-z0-9_]*\.c\): .*|\1|p' "$block")
  [ -n "$name" ] || continue
  cp "$block" "$work/$name"
  files=$((files + 1))
done

# The build lines: the examples' paths are relative to the top of the repository, and the
# page's own files lie in the work folder.
# A copy of examples/ beside them lets one folder stand for both; the lines are run as
# written, with warnings made errors.
export KIVREL="$repo"
cp -r "$repo/examples" "$work/"
lines=0
while IFS= read -r line; do
  echo "check-plugin-docs.sh: $line"
  (cd "$work" && eval "$line -Wall -Wextra -Werror")
  lines=$((lines + 1))
done < <(cat "$work"/blocks/*.sh | grep -E '^cc ')
((files >= 5 && lines >= 8)) || { echo "check-plugin-docs.sh: found $files files and $lines build lines on the page" >&2; exit 1; }
for lib in checker spheres constant_volume diffuse_loop pinhole_camera square_filter tint_filter ppm_driver; do
  [ -s "$work/$lib.so" ] || { echo "check-plugin-docs.sh: $lib.so was not built" >&2; exit 1; }
done

# The page's scene, once with its shader and once with lambert in its place.
scene=$(grep -l 'diffuse_loop {' "$work"/blocks/*.text | head -n 1)
[ -n "$scene" ] || { echo "check-plugin-docs.sh: the page has no scene for its shader" >&2; exit 1; }
cp "$scene" "$work/loop.ksf"
sed 's/^diffuse_loop { name matte color \(.*\) }$/lambert { name matte Kd 1 Kd_color \1 }/;
     s/diffuse_loop\.exr/lambert.exr/' "$scene" >"$work/lambert.ksf"
grep -q '^lambert {' "$work/lambert.ksf" || { echo "check-plugin-docs.sh: the scene's shader line changed" >&2; exit 1; }
host="$repo/build/release/bin/render_scene"
(cd "$work" && "$host" loop.ksf >loop.log 2>&1 && "$host" lambert.ksf >lambert.log 2>&1) || {
  cat "$work"/*.log >&2
  exit 1
}
grep -q 'diffuse_loop.exr' "$work/loop.log" || { cat "$work/loop.log" >&2; exit 1; }
if ! oiiotool --fail 1e-4 --warn 1e-5 "$work/diffuse_loop.exr" "$work/lambert.exr" --diff >"$work/diff.log"; then
  cat "$work/diff.log" >&2
  echo "check-plugin-docs.sh: the page's shader does not match lambert" >&2
  exit 1
fi
# The page's scene of the other kinds: its camera, filter, light filter and driver render a
# sphere that the tinted light makes orange, into a whole PPM file.
kinds=$(grep -l 'ppm_driver {' "$work"/blocks/*.text | head -n 1)
[ -n "$kinds" ] || { echo "check-plugin-docs.sh: the page has no scene for its other kinds" >&2; exit 1; }
cp "$kinds" "$work/kinds.ksf"
(cd "$work" && "$host" kinds.ksf >kinds.log 2>&1) || {
  cat "$work/kinds.log" >&2
  exit 1
}
python3 - "$work/kinds.ppm" <<'PY' || { cat "$work/kinds.log" >&2; exit 1; }
import sys
data = open(sys.argv[1], "rb").read()
header = b"P6\n64 64\n255\n"
assert data.startswith(header) and len(data) == len(header) + 64 * 64 * 3, "not a whole 64 x 64 PPM file"
pixels = data[len(header):]
r, g, b = pixels[(32 * 64 + 40) * 3:(32 * 64 + 40) * 3 + 3]
assert r > 2 * b > 0 and r > g > b, f"the lit side of the sphere is not orange: {r} {g} {b}"
PY
echo "check-plugin-docs.sh: $files files and $lines build lines of docs/plugins.md built; its shader matches lambert, and its camera, filter, light filter and driver render"
