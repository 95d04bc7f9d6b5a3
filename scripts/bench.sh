#!/usr/bin/env bash
# Builds the release preset, renders the benchmark scenes made by bench/scenes.h and runs the
# comparisons against the outside ray tracer, and prints one table of the figures.
# Usage: scripts/bench.sh [--quick] [--pictures DIR] [--json DIR]
#   --quick         a tenth of the geometry in smaller frames (about a minute on an idle machine)
#   --pictures DIR  instead, renders each scene once, small, to DIR/NAME.png, for looking at them
#   --json DIR      keeps the benchmarks' own JSON output in DIR
#   KI_JOBS=n limits the build to n jobs. The figures want an otherwise idle machine.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)

quick=0
pictures=""
json_dir=""
while (($#)); do
  case "$1" in
    --quick) quick=1 ;;
    --pictures) pictures=${2:?--pictures needs a directory}; shift ;;
    --json) json_dir=${2:?--json needs a directory}; shift ;;
    -h | --help) sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

echo "bench.sh: building the release preset ..." >&2
(cd "$repo" && cmake --preset release >/dev/null && cmake --build --preset release --target ki_bench -j "${KI_JOBS:-$(nproc)}" >/dev/null)
bench="$repo/build/release/bin/ki_bench"

if [[ -n "$pictures" ]]; then
  mkdir -p "$pictures"
  pictures=$(cd "$pictures" && pwd)
  KI_BENCH_PICTURES="$pictures" "$bench" --benchmark_filter='^BM_ScenePicture/' >&2
  echo "bench.sh: the pictures are in $pictures" >&2
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "bench.sh: rendering the scenes ..." >&2
KI_BENCH_QUICK=$quick "$bench" --benchmark_filter='^BM_Scene/' --benchmark_format=json >"$work/scenes.json"
echo "bench.sh: tracing against the outside tracer ..." >&2
"$bench" --benchmark_filter='AgainstOutsideTracer' --benchmark_format=json >"$work/outside.json"
if [[ -n "$json_dir" ]]; then
  mkdir -p "$json_dir"
  cp "$work"/*.json "$json_dir"/
fi

cpu=$(lscpu | sed -n 's/^Model name: *//p' | head -n 1)
cores=$(lscpu | sed -n 's/^Core(s) per socket: *//p' | head -n 1)
sockets=$(lscpu | sed -n 's/^Socket(s): *//p' | head -n 1)
memory=$(awk '/^MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo)
echo "machine: $cpu, $((cores * sockets)) cores, $(nproc) processors, $memory; load $(cut -d' ' -f1-3 /proc/loadavg)"
((quick)) && echo "quick run: a tenth of the geometry, 240 x 135"

python3 - "$work/scenes.json" "$work/outside.json" <<'EOF'
import json, sys

def runs(path):
    return json.load(open(path))["benchmarks"]

def fmt(value, spec):
    return "-" if value is None else format(value, spec)

print()
print("%-10s %10s %10s %10s %10s %10s" % ("scene", "first px s", "Mrays/s", "8t/8p", "8t/8p 1st", "peak MB"))
for b in runs(sys.argv[1]):
    name = b["name"].split("/")[1]
    if b.get("error_occurred"):
        print("%-10s %s" % (name, b.get("error_message", "failed")))
        continue
    print("%-10s %10s %10s %10s %10s %10s" % (
        name, fmt(b.get("first_pixel_s"), ".2f"), fmt(b.get("mrays_per_s"), ".2f"),
        fmt(b.get("threads_over_processes"), ".2f"), fmt(b.get("first_render_ratio"), ".2f"),
        fmt(b.get("peak_resident_mb"), ".0f")))

print()
print("%-22s %10s %10s %10s %10s %10s" % ("outside tracer", "Mrays/s", "theirs", "ratio", "build x", "B/prim"))
labels = {"BM_MeshAgainstOutsideTracer/0": "triangles (1M)", "BM_MeshAgainstOutsideTracer/1": "quads (1M)",
          "BM_RibbonsAgainstOutsideTracer": "hair ribbons", "BM_SpherePointsAgainstOutsideTracer": "sphere points"}
for b in runs(sys.argv[2]):
    key = b["name"].split("/iterations")[0]
    print("%-22s %10s %10s %10s %10s %10s" % (
        labels.get(key, key), fmt(b.get("mrays_per_s"), ".2f"), fmt(b.get("outside_mrays_per_s"), ".2f"),
        fmt(b.get("hit_rate_ratio"), ".2f"), fmt(b.get("build_time_ratio"), ".2f"),
        fmt(b.get("bytes_per_triangle"), ".1f")))
EOF
