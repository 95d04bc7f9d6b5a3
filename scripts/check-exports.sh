#!/usr/bin/env bash
# The library exports its C interface (Ki..., KI_..., fast_exp) and the allocator's entry
# points, and nothing else: every internal symbol stays hidden.
set -euo pipefail
lib=${1:?usage: check-exports.sh libki.so}
allowed='^(Ki[A-Z0-9][A-Za-z0-9_]*|KI_[A-Z0-9_]+|fast_exp|malloc|free|calloc|realloc|memalign|posix_memalign|aligned_alloc|valloc|pvalloc|cfree|malloc_usable_size|malloc_size|_Znwm|_Znam|_ZdlPv|_ZdaPv|_ZnwmRKSt9nothrow_t|_ZnamRKSt9nothrow_t|_ZdlPvRKSt9nothrow_t|_ZdaPvRKSt9nothrow_t|_ZdlPvm|_ZdaPvm|_ZnwmSt11align_val_t|_ZnamSt11align_val_t|_ZnwmSt11align_val_tRKSt9nothrow_t|_ZnamSt11align_val_tRKSt9nothrow_t|_ZdlPvSt11align_val_t|_ZdaPvSt11align_val_t|_ZdlPvmSt11align_val_t|_ZdaPvmSt11align_val_t|_ZdlPvSt11align_val_tRKSt9nothrow_t|_ZdaPvSt11align_val_tRKSt9nothrow_t|_init|_fini)$'
extra=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -vE "$allowed" || true)
if [ -n "$extra" ]; then
  echo "libki.so exports symbols outside its interface:"
  echo "$extra" | head -40
  exit 1
fi
echo "exports: $(nm -D --defined-only "$lib" | grep -cE ' (Ki|KI_)') interface symbols, nothing else"
