#!/usr/bin/env bash
# Every folder under src/ includes only folders on its own floor or the floors below it.
set -euo pipefail
cd "$(dirname "$0")/../src"
floor() {
  case "$1" in
    math) echo 0 ;;
    core) echo 1 ;;
    scene) echo 2 ;; ksf) echo 2 ;;
    context|sampling|aov|accel|bsdf|noise) echo 3 ;;
    trace) echo 4 ;;
    shapes|mesh|procedural|curves|points|lights|shaders|cameras|filters|drivers) echo 5 ;;
    render) echo 6 ;;
    session) echo 7 ;;
    selftest) echo 8 ;;
    *) echo "unknown folder: $1" >&2; echo 99 ;;
  esac
}
status=0
for dir in */; do
  dir=${dir%/}
  own=$(floor "$dir")
  while IFS=: read -r file _ target; do
    used=${target%%/*}
    [ -d "$used" ] || continue
    if [ "$(floor "$used")" -gt "$own" ]; then
      echo "$file includes $target from a floor above"
      status=1
    fi
  done < <(grep -rHo --include='*.h' --include='*.cpp' '#include "[^"]*"' "$dir" | sed 's/#include "\(.*\)"/\1/')
done
# Within floor 2, scene/ comes before ksf/, and within floor 5 shapes/ before the others.
grep -rln '#include "ksf/' scene 2>/dev/null && { echo "scene/ includes ksf/"; status=1; }
exit $status
