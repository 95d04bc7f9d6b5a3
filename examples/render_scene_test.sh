#!/bin/sh
# What render_scene tells its user: the usage on -h, the names of the files the drivers really
# wrote (a name without an extension gets the driver's; the deep driver keeps its name as
# given), and, when an interrupt stops a render, that it stopped and what it left.
# Usage: render_scene_test.sh PATH_TO_RENDER_SCENE
set -u
host=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
fail() {
  echo "$*"
  exit 1
}

out=$("$host" -h) || fail "-h exited with $?"
case $out in usage:*) ;; *) fail "-h printed: $out" ;; esac

mkdir -p sub/dir.d
cat >names.ksf <<'SCENE'
options { camera cam outputs 3 1 STRING "RGBA RGBA box png" "RGBA RGBA box exr" "RGBA RGBA box deep" xres 32 yres 32 }
persp_camera { name cam position 0 0 4 }
distant_light { direction -1 -1 -1 }
box_filter { name box }
driver_png { name png filename "plain" }
driver_exr { name exr filename "sub/dir.d/beauty" }
driver_deepexr { name deep filename "deep" }
sphere { }
SCENE
out=$("$host" names.ksf 2>/dev/null) || fail "the render failed: $out"
names=$(printf '%s\n' "$out" | sed -n 's|^image: .*/||p' | sort | tr '\n' ' ')
[ "$names" = "beauty.exr deep plain.png " ] || fail "named: $out"
[ -f plain.png ] && [ -f sub/dir.d/beauty.exr ] && [ -f deep ] || fail "files: $(ls -R)"

# A render long enough to be interrupted once it has begun.
cat >slow.ksf <<'SCENE'
options { camera cam outputs "RGBA RGBA box png" xres 300 yres 300 AA_samples 16 GI_diffuse_depth 3 }
persp_camera { name cam position 0 0 4 }
quad_light { vertices 4 1 POINT -1 2 -1 1 2 -1 1 2 1 -1 2 1 samples 4 }
box_filter { name box }
driver_png { name png filename "slow.png" }
sphere { }
plane { point 0 -0.5 0 normal 0 1 0 }
SCENE
"$host" slow.ksf >slow.out 2>slow.err &
pid=$!
tries=0
until grep -qs '% done' slow.out slow.err || [ $tries -ge 600 ]; do
  sleep 0.1
  tries=$((tries + 1))
done
kill -INT $pid
wait $pid
status=$?
[ $status -eq 1 ] || fail "an interrupted render exited with $status: $(cat slow.err)"
grep -q 'the render was stopped early' slow.err || fail "no word of the stop: $(cat slow.err)"
if [ -f slow.png ]; then
  grep -q "^partial image: .*/slow.png\$" slow.out || fail "the partial file is not named: $(cat slow.out)"
else
  grep -q 'no image file was written' slow.err || fail "no word of what was left: $(cat slow.err)"
fi
exit 0
