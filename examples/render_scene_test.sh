#!/bin/sh
# What render_scene tells its user: the usage on -h, the names of the files the drivers really
# wrote (a name without an extension gets the driver's; the deep driver keeps its name as
# given), and, when a signal stops a job at any moment, or an image cannot be written, the
# status and what it left.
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

# A scene from the standard input.
out=$("$host" - <names.ksf 2>/dev/null) || fail "a scene from the standard input: $out"
printf '%s\n' "$out" | grep -q '^image: .*/plain.png$' || fail "from the standard input: $out"

# A standard input that stays open and says nothing: a stop ends the read at once.
mkfifo silent.fifo
exec 3<>silent.fifo
for stop in INT:130 TERM:143 USR2:140; do
  env --default-signal=INT "$host" - <silent.fifo >silent.out 2>&1 &
  pid=$!
  sleep 0.5
  kill -"${stop%:*}" $pid
  tries=0
  while kill -0 $pid 2>/dev/null && [ $tries -lt 50 ]; do
    sleep 0.1
    tries=$((tries + 1))
  done
  kill -0 $pid 2>/dev/null && kill -KILL $pid && fail "SIG${stop%:*} did not end a read of a silent input"
  wait $pid
  status=$?
  [ $status -eq "${stop#*:}" ] || fail "SIG${stop%:*} on a silent input gave status $status: $(cat silent.out)"
done
exec 3>&-

# A render long enough to be stopped once it has begun.
cat >slow.ksf <<'SCENE'
options { camera cam outputs "RGBA RGBA box png" xres 300 yres 300 AA_samples 16 GI_diffuse_depth 3 }
persp_camera { name cam position 0 0 4 }
quad_light { vertices 4 1 POINT -1 2 -1 1 2 -1 1 2 1 -1 2 1 samples 4 }
box_filter { name box }
driver_png { name png filename "slow.png" }
sphere { }
plane { point 0 -0.5 0 normal 0 1 0 }
SCENE
# A shorter one, for what must run to its end.
sed 's/AA_samples 16 GI_diffuse_depth 3/AA_samples 4 GI_diffuse_depth 1/; s/slow.png/short.png/' slow.ksf >short.ksf

# Waits until the render of the job in $pid has begun.
await_progress() {
  tries=0
  until grep -qs '% done' "$1.out" || [ $tries -ge 600 ]; do
    sleep 0.1
    tries=$((tries + 1))
  done
}

# A stop signal, or a scheduler's warning before a kill, ends the job with 128 plus its number
# and leaves no image. A non-interactive shell starts background jobs with SIGINT ignored; env
# gives it back its default.
for stop in INT:130 TERM:143 USR1:138 USR2:140 XCPU:152; do
  rm -f slow.png slow.out
  env --default-signal=INT "$host" slow.ksf >slow.out 2>slow.err &
  pid=$!
  await_progress slow
  kill -"${stop%:*}" $pid
  wait $pid
  status=$?
  [ $status -eq "${stop#*:}" ] || fail "SIG${stop%:*} gave status $status: $(cat slow.err)"
  grep -q "the render was stopped by SIG${stop%:*}" slow.err || fail "no word of the stop: $(cat slow.err)"
  grep -q "signal caught: SIG${stop%:*} " slow.out slow.err || fail "no line names SIG${stop%:*}"
  grep -q 'no image file was written' slow.err || fail "no word of what was left: $(cat slow.err)"
  [ ! -e slow.png ] || fail "a stopped render wrote slow.png"
done

# A job killed outright (a scheduler's kill for memory, a signal it cannot handle) leaves
# nothing in the output folder, whatever its driver and however far its render got: an image's
# temporary has no name until the image is complete. Old files stay as they were.
mkdir killed
printf 'old' >killed/old.tif
for driver in 'driver_exr { name png filename "killed/tiled.exr" }' \
  'driver_exr { name png filename "killed/scanline.exr" tiled false }' \
  'driver_deepexr { name png filename "killed/deep.exr" }' \
  'driver_deepexr { name png filename "killed/deeptiled.exr" tiled true }' \
  'driver_png { name png filename "killed/killed.png" }' \
  'driver_tiff { name png filename "killed/old.tif" }' \
  'driver_jpeg { name png filename "killed/killed.jpg" }'; do
  for moment in '% done' '50% done'; do
    sed "s|^driver_png .*|$driver|" slow.ksf >killed.ksf
    rm -f killed.out
    "$host" killed.ksf >killed.out 2>killed.err &
    pid=$!
    tries=0
    until grep -qs "$moment" killed.out || [ $tries -ge 600 ]; do
      sleep 0.1
      tries=$((tries + 1))
    done
    kill -KILL $pid
    wait $pid
    left=$(ls -A killed)
    [ "$left" = old.tif ] || fail "a job killed at \"$moment\" with $driver left: $left"
    [ "$(cat killed/old.tif)" = old ] || fail "a killed job changed the old file"
  done
done

# A job stopped while another job wrote the same name over its target meanwhile: the other
# job's image is not this one's, so the stopped job says it wrote nothing and exits 143.
# The stopped job renders on one thread, so that it is still rendering when the neighbour is
# done however busy the machine is.
sed 's/AA_samples 16 GI_diffuse_depth 3/AA_samples 1 GI_diffuse_depth 0/' slow.ksf >quick.ksf
printf 'options { threads 1 }\n' >one_thread.ksf
rm -f slow.png slow.out
"$host" slow.ksf one_thread.ksf >slow.out 2>slow.err &
pid=$!
await_progress slow
"$host" quick.ksf >quick.out 2>&1 || fail "the neighbour job failed: $(cat quick.out)"
[ -f slow.png ] || fail "the neighbour job wrote no slow.png"
kill -TERM $pid
wait $pid
status=$?
[ $status -eq 143 ] || fail "a job stopped beside another gave status $status: $(cat slow.err)"
grep -q '^image: ' slow.out && fail "a stopped job lists its neighbour's image: $(cat slow.out)"
grep -q 'no image file was written' slow.err || fail "no word of what was left: $(cat slow.err)"

# A stop that comes while the session starts, before the render: status 128 + N, nothing
# written. The signal is made pending before the program starts and arrives when the session
# unblocks it, at a known moment of its start.
for stop in INT:130 TERM:143 USR1:138; do
  rm -f slow.png
  env --default-signal=INT perl -MPOSIX -e '
    sigprocmask(SIG_BLOCK, POSIX::SigSet->new(&{"POSIX::SIG$ARGV[0]"}));
    kill $ARGV[0], $$; shift; exec @ARGV or exit 127' "${stop%:*}" "$host" slow.ksf >start.out 2>start.err
  status=$?
  [ $status -eq "${stop#*:}" ] || fail "SIG${stop%:*} at the start gave status $status: $(cat start.err)"
  grep -q "SIG${stop%:*} came before the render began" start.err || fail "at the start: $(cat start.err)"
  grep -q 'could not load' start.err && fail "a stop at the start was taken for a scene error"
  [ ! -e slow.png ] || fail "a job stopped at the start wrote slow.png"
done

# A stop once every image is written, while the session closes, changes nothing: the signal is
# sent as soon as the image is in place, while the job still runs, until that was hit.
hits=0
for trial in 1 2 3 4 5; do
  rm -f short.png
  "$host" short.ksf >end.out 2>end.err &
  pid=$!
  until [ -f short.png ] || ! kill -0 $pid 2>/dev/null; do sleep 0.005; done
  kill -TERM $pid 2>/dev/null && hits=$((hits + 1))
  wait $pid
  status=$?
  [ $status -eq 0 ] || fail "a stop after the image was written gave status $status: $(cat end.err)"
  grep -q '^image: .*/short.png$' end.out || fail "a stop at the end: $(cat end.out)"
  [ $hits -ge 2 ] && break
done
[ $hits -ge 1 ] || fail "no stop landed after the image was written"

# A signal that the job was started to ignore (nohup, trap '' INT) does not stop it.
for ignored in HUP INT USR1; do
  rm -f short.png short.out
  env --ignore-signal="$ignored" "$host" short.ksf >short.out 2>short.err &
  pid=$!
  await_progress short
  kill -"$ignored" $pid
  wait $pid
  status=$?
  [ $status -eq 0 ] || fail "an ignored SIG$ignored gave status $status: $(cat short.err)"
  grep -q '^image: .*/short.png$' short.out || fail "ignored SIG$ignored: $(cat short.out)"
done

# A reader that closes the log's pipe early does not end the render.
rm -f short.png
{
  "$host" -v short.ksf
  echo $? >pipe.status
} | head -1 >/dev/null
[ "$(cat pipe.status)" = 0 ] || fail "a closed log pipe gave status $(cat pipe.status)"
[ -f short.png ] || fail "a closed log pipe left no image"
ls | grep -q partial && fail "a closed log pipe left a temporary: $(ls)"

# A file-size limit that the image passes fails the output: its error, status 5, the earlier
# file kept and no temporary left, where the limit's signal would end the job silently.
echo earlier >short.png
(
  ulimit -f 4
  exec "$host" short.ksf >limit.out 2>limit.err
)
status=$?
[ $status -eq 5 ] || fail "a file-size limit gave status $status: $(cat limit.out limit.err)"
grep -q 'ERROR.*short.png' limit.out || fail "no error names the file: $(cat limit.out)"
[ "$(cat short.png)" = earlier ] || fail "a file-size limit lost the earlier file"
ls | grep -q partial && fail "a file-size limit left a temporary: $(ls)"

# The same for a tiled OpenEXR file (the driver's default) and a deep one, scanline and tiled,
# whose writes fail while the render runs: status 5, one error line naming the file and the
# cause, never the temporary.
sed 's/xres 300 yres 300/xres 512 yres 512/; s/AA_samples 16 GI_diffuse_depth 3/AA_samples 1 GI_diffuse_depth 0/;
     s/"RGBA RGBA box png"/"RGBA RGBA box file"/; /driver_png/d' slow.ksf >bare.ksf
for driver in 'driver_exr { name file filename "big.exr" compression "none" }' \
  'driver_deepexr { name file filename "big.exr" }' 'driver_deepexr { name file filename "big.exr" tiled true }'; do
  { cat bare.ksf; echo "$driver"; } >big.ksf
  (
    ulimit -f 64
    exec "$host" big.ksf >limit.out 2>limit.err
  )
  status=$?
  [ $status -eq 5 ] || fail "$driver past a file-size limit gave status $status: $(cat limit.out limit.err)"
  [ "$(grep -c 'ERROR' limit.out)" = 1 ] || fail "$driver: not one error line: $(cat limit.out)"
  grep -q 'ERROR.*"big.exr".*File too large' limit.out || fail "$driver: the error: $(cat limit.out)"
  grep -q 'partial' limit.out && fail "$driver: an error names the temporary: $(cat limit.out)"
  grep -q 'an image could not be written' limit.err || fail "$driver: $(cat limit.err)"
done
ls | grep -q partial && fail "a file-size limit left a temporary: $(ls)"

# The default thread count is one per processor that the job may run on.
if taskset -c 0-1 true 2>/dev/null; then
  out=$(taskset -c 0-1 "$host" -v short.ksf) || fail "a render under taskset failed"
  printf '%s\n' "$out" | grep -q 'starting 2 bucket workers' ||
    fail "under taskset -c 0-1: $(printf '%s\n' "$out" | grep 'bucket workers')"
fi

# Two cameras, two files: a stop while the second renders lists the first as an image. The
# first camera looks down from below the plane, at nothing.
sed 's/outputs "RGBA RGBA box png"/outputs 2 1 STRING "below RGBA RGBA box first" "cam RGBA RGBA box png"/;
     s/xres 300 yres 300/xres 150 yres 150/' slow.ksf >two.ksf
cat >>two.ksf <<'SCENE'
persp_camera { name below position 0 -10 0 look_at 0 -20 0 up 0 0 1 }
driver_png { name first filename "first.png" }
SCENE
rm -f slow.png first.png
"$host" two.ksf >two.out 2>two.err &
pid=$!
tries=0
until [ -f first.png ] || [ $tries -ge 600 ]; do
  sleep 0.1
  tries=$((tries + 1))
done
kill -TERM $pid
wait $pid
status=$?
[ $status -eq 143 ] || fail "a stop in the second pass gave status $status: $(cat two.err)"
grep -q '^image: .*/first.png$' two.out || fail "the first image is not listed: $(cat two.out)"
grep -q 'partial image' two.out && fail "a complete image listed as partial: $(cat two.out)"

# Each cause of failure has its status, and each error line names its file.
printf 'options { camera cam }\n' >nocamera.ksf
mkdir -p folder.ksf
sed 's|"short.png"|"no/such/folder/out.png"|' short.ksf >nofolder.ksf
for case in "-x:2" "missing.ksf:3" "folder.ksf:3" "nocamera.ksf:4" "nofolder.ksf:5"; do
  "$host" "${case%:*}" >case.out 2>case.err
  status=$?
  [ $status -eq "${case##*:}" ] || fail "${case%:*} gave status $status: $(cat case.out case.err)"
done
grep -q 'ERROR.*no/such/folder/out.png' case.out || fail "the error does not name the file: $(cat case.out)"
# A log search for the stop's words finds it, and the line says that an error was its cause.
grep -q 'received abort signal: an error' case.out || fail "an error's stop does not say its cause: $(cat case.out)"

# Outputs that reach no driver make no image, whether errors abort or not; a file that ends in
# a word was cut short.
printf 'options { abort_on_error off }\n' >no_abort.ksf
sed 's|"RGBA RGBA box png"|"RGBA RGBA box cam"|' short.ksf >invalid.ksf
printf 'polymes' | cat short.ksf - >cut.ksf
for case in "invalid.ksf:4" "invalid.ksf no_abort.ksf:4" "cut.ksf:3"; do
  # shellcheck disable=SC2086
  "$host" ${case%:*} >case.out 2>case.err
  status=$?
  [ $status -eq "${case##*:}" ] || fail "${case%:*} gave status $status: $(cat case.out case.err)"
done
"$host" invalid.ksf no_abort.ksf >case.out 2>case.err
grep -q 'no image file was written' case.err || fail "invalid outputs: $(cat case.err)"

# A texture that is not an image: one error line per file, naming it, and nothing else. The
# render goes on after an error, so that both files are looked up whichever fails first.
printf 'not an image\n' >bad.png
printf 'not an image\n' >bad.tif
sed 's|sphere { }|image { name t1 filename "bad.png" }\nimage { name t2 filename "bad.tif" }\nlambert { name m1 Kd_color t1 }\nlambert { name m2 Kd_color t2 }\nsphere { center -1 0 0 radius 0.5 shader m1 }\nsphere { center 1 0 0 radius 0.5 shader m2 }|' \
  short.ksf >textured.ksf
"$host" textured.ksf no_abort.ksf >case.out 2>case.err
for texture in bad.png bad.tif; do
  grep -q "ERROR .*$texture" case.out || fail "no error names $texture: $(cat case.out)"
done
grep -v '^[0-9][0-9]:[0-9][0-9]:[0-9][0-9] \(        \|WARNING \|ERROR   \)|' case.out |
  grep -v '^image: ' | grep -q . && fail "a line without the log's prefix: $(cat case.out)"
if grep -v "^$host: " case.err | grep -q .; then fail "the image library wrote beside the log: $(cat case.err)"; fi
exit 0
