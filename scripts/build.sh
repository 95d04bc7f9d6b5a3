#!/usr/bin/env bash
# Builds the library, the example host and plug-ins, and the benchmarks.
# Usage: scripts/build.sh [--pgo]
#   (none)  the release preset, into build/release
#   --pgo   a release build optimised from a profile of real renders, into build/pgo: an
#           instrumented build, a training run over the benchmark scenes and the example scenes,
#           then the build from the profile (about five times a release build's time)
#   KI_JOBS=n limits the builds to n compiler jobs.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
jobs=${KI_JOBS:-$(nproc)}

pgo=0
case "${1:-}" in
  "") ;;
  --pgo) pgo=1 ;;
  -h | --help) sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  *) echo "usage: $0 [--pgo]" >&2; exit 2 ;;
esac

"$repo/scripts/install-deps.sh"
cd "$repo"
if ((!pgo)); then
  cmake --preset release >/dev/null
  cmake --build --preset release -j "$jobs"
  echo "build.sh: the library is build/release/lib/libki.so"
  exit 0
fi

# The scenes whose renders make the profile: the room, the field, the yard of many lamps, the
# dome (a texture and glass) and the volume, made by the benchmarks' own code, and two example
# scenes that read textures, a procedural's files, a volume plug-in, hair and displacement
# through the shared library. The instrumented code adds to its counts atomically, and threads
# that add to the same counts pass their lines from processor to processor: on fifteen
# processors a render's processor time grows fifteen times. So each render has a processor of
# its own, on which its threads take turns, and the renders run side by side; every process
# merges its counts into the files as it exits.
# The processors this script may run on, one number each.
allowed_cpus() {
  local list part c
  list=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status)
  local -a parts
  IFS=, read -ra parts <<<"$list"
  for part in "${parts[@]}"; do
    if [[ $part == *-* ]]; then
      for ((c = ${part%-*}; c <= ${part#*-}; c++)); do echo "$c"; done
    else
      echo "$part"
    fi
  done
}

train() {
  local bin=build/pgo/bin work
  work=$(mktemp -d)
  trap 'rm -rf "$work"' RETURN
  local -a cpus
  mapfile -t cpus < <(allowed_cpus)
  echo "build.sh: training on the benchmark and example scenes ..."
  local -a pids=() logs=()
  local slot=0 scene
  for scene in room field yard dome volume; do
    KI_BENCH_PICTURES="$work" taskset -c "${cpus[slot % ${#cpus[@]}]}" "$bin/ki_bench" \
      --benchmark_filter="^BM_ScenePicture/$scene/" >"$work/$scene.log" 2>&1 &
    pids+=($!) logs+=("$work/$scene.log") slot=$((slot + 1))
  done
  for scene in everything showcase; do
    (cd "$work" && KI_EXAMPLE_TEXTURES="$repo/examples/scenes/textures" \
      KI_EXAMPLE_VOLUMES="$repo/build/pgo/examples/volumes" KI_EXAMPLE_PARTS="$repo/examples/scenes/parts" \
      exec taskset -c "${cpus[slot % ${#cpus[@]}]}" "$repo/$bin/render_scene" -r 320 "$repo/examples/scenes/$scene.ksf") \
      >"$work/$scene.log" 2>&1 &
    pids+=($!) logs+=("$work/$scene.log") slot=$((slot + 1))
  done
  local i failed=0
  for i in "${!pids[@]}"; do
    wait "${pids[$i]}" || { cat "${logs[$i]}" >&2; failed=1; }
  done
  return $failed
}

start=$SECONDS
echo "build.sh: building the instrumented library into build/pgo ..."
# Counts of an earlier training would be merged into this one's.
[ -d build/pgo ] && find build/pgo -name '*.gcda' -delete
cmake --preset pgo -DKI_PGO=generate >/dev/null
cmake --build --preset pgo -j "$jobs"
train
echo "build.sh: building from the profile ..."
cmake --preset pgo -DKI_PGO=use >/dev/null
cmake --build --preset pgo -j "$jobs"
echo "build.sh: the library is build/pgo/lib/libki.so ($((SECONDS - start)) s)"
