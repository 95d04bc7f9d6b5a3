#!/usr/bin/env bash
# Builds the library, the example host and plug-ins, and the benchmarks.
# Usage: scripts/build.sh [--pgo]
#   (none)  the release preset, into build/release
#   --pgo   a release build optimised from a profile of real renders, into build/pgo: an
#           instrumented build, a training run over the benchmark scenes and the example scenes,
#           then the build from the profile (about eight times a release build's time)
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
# through the shared library.
train() {
  local bin=build/pgo/bin work
  work=$(mktemp -d)
  trap 'rm -rf "$work"' RETURN
  echo "build.sh: training on the benchmark scenes ..."
  KI_BENCH_PICTURES="$work" "$bin/ki_bench" --benchmark_filter='^BM_ScenePicture/(room|field|yard|dome|volume)/' \
    >"$work/bench.log" 2>&1 || { cat "$work/bench.log" >&2; return 1; }
  echo "build.sh: training on the example scenes ..."
  local scene
  for scene in everything showcase; do
    (cd "$work" && KI_EXAMPLE_TEXTURES="$repo/examples/scenes/textures" \
      KI_EXAMPLE_VOLUMES="$repo/build/pgo/examples/volumes" KI_EXAMPLE_PARTS="$repo/examples/scenes/parts" \
      "$repo/$bin/render_scene" -r 320 "$repo/examples/scenes/$scene.ksf" >"$work/$scene.log" 2>&1) ||
      { cat "$work/$scene.log" >&2; return 1; }
  done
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
