#!/usr/bin/env bash
# The library's interface is the list in scripts/exports.txt: libki.so defines every name on it,
# and beyond them exports only KI_ constant objects and the allocator's entry points.
set -euo pipefail
lib=${1:?usage: check-exports.sh libki.so}
list="$(dirname "$0")/exports.txt"
allocator='^(malloc|free|calloc|realloc|memalign|posix_memalign|aligned_alloc|valloc|pvalloc|cfree|malloc_usable_size|malloc_size|_Znwm|_Znam|_ZdlPv|_ZdaPv|_ZnwmRKSt9nothrow_t|_ZnamRKSt9nothrow_t|_ZdlPvRKSt9nothrow_t|_ZdaPvRKSt9nothrow_t|_ZdlPvm|_ZdaPvm|_ZnwmSt11align_val_t|_ZnamSt11align_val_t|_ZnwmSt11align_val_tRKSt9nothrow_t|_ZnamSt11align_val_tRKSt9nothrow_t|_ZdlPvSt11align_val_t|_ZdaPvSt11align_val_t|_ZdlPvmSt11align_val_t|_ZdaPvmSt11align_val_t|_ZdlPvSt11align_val_tRKSt9nothrow_t|_ZdaPvSt11align_val_tRKSt9nothrow_t|_init|_fini)$'
defined=$(nm -D --defined-only "$lib" | awk '{print $3}' | LC_ALL=C sort -u)
status=0

missing=$(LC_ALL=C comm -23 <(LC_ALL=C sort -u "$list") <(echo "$defined"))
if [ -n "$missing" ]; then
  echo "libki.so lacks $(echo "$missing" | wc -l) names of its interface:"
  echo "$missing" | head -40
  status=1
fi

extra=$(LC_ALL=C comm -13 <(LC_ALL=C sort -u "$list") <(echo "$defined") | grep -vE '^KI_[A-Z0-9_]+$' |
  grep -vE "$allocator" || true)
if [ -n "$extra" ]; then
  echo "libki.so exports symbols outside its interface:"
  echo "$extra" | head -40
  status=1
fi

[ "$status" -eq 0 ] &&
  echo "exports: the $(grep -c . "$list") names of the interface, KI_ constants and the allocator, nothing else"
exit "$status"
