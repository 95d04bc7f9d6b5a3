#!/usr/bin/env bash
# The public headers compile without a diagnostic as strict C99 and as C++20. Every name that
# libki.so exports is declared in them (ki.h, which includes each of include/ki/*.h) and
# documented there: a comment ends directly above its declaration, or above the run of
# declarations it belongs to (no blank line between), or on its own line. Bare headings such as
# "---- Setters ----" document nothing. A declaration made by a macro is documented where the
# macro is defined. Lists what fails and exits 1.
set -euo pipefail
lib=${1:?usage: check-headers.sh libki.so}
root=$(cd "$(dirname "$0")/.." && pwd)
cc=${CC:-cc}
cxx=${CXX:-c++}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Strict: a host compiled with every warning an error still takes ki.h.
echo '#include "ki.h"' >"$work/strict.c"
cp "$work/strict.c" "$work/strict.cpp"
strict=0
LC_ALL=C "$cc" -std=c99 -pedantic-errors -Wall -Wextra -Werror -fsyntax-only -I"$root/include" \
  "$work/strict.c" >"$work/strict_c" 2>&1 || strict=1
LC_ALL=C "$cxx" -std=c++20 -pedantic-errors -Wall -Wextra -Werror -fsyntax-only -I"$root/include" \
  "$work/strict.cpp" >"$work/strict_cxx" 2>&1 || strict=1

nm -D --defined-only "$lib" | awk '{print $3}' | grep -E '^(Ki[A-Za-z0-9_]*|KI_[A-Z0-9_]+|fast_exp)$' |
  LC_ALL=C sort -u >"$work/exports"

# Declared: the address of every export must compile in a C host.
{
  echo '#include "ki.h"'
  echo 'const void* const ki_exports[] = {'
  sed 's/.*/  (const void*)\&&,/' "$work/exports"
  echo '};'
} >"$work/declared.c"
LC_ALL=C "$cc" -std=c99 -fsyntax-only -w -I"$root/include" "$work/declared.c" 2>&1 |
  grep -oE "'[A-Za-z0-9_]+' undeclared" | cut -d"'" -f2 | LC_ALL=C sort -u >"$work/undeclared" || true

# Where each export is declared: the preprocessed header, read with its line marks. A
# declaration may be spread over lines (a macro such as bool can split it), so the text since
# the last ';' is kept until the declared name turns up.
echo '#include "ki.h"' >"$work/where.c"
LC_ALL=C "$cc" -std=c99 -E -I"$root/include" "$work/where.c" | awk -v root="$root/include/" '
  /^# [0-9]+ "/ { line = $2 - 1; file = $3; gsub(/"/, "", file); next }
  {
    ++line; rest = $0
    while (1) {
      semi = index(rest, ";")
      seg = semi ? substr(rest, 1, semi - 1) : rest
      decl = decl " " seg
      if (!named && index(file, root) == 1 && decl ~ /visibility\("default"\)/ &&
          match(seg, /(Ki[A-Za-z0-9_]*|KI_[A-Z0-9_]+|fast_exp)[ ]*(\(|\[|$)/)) {
        name = substr(seg, RSTART, RLENGTH); sub(/[ (\[]*$/, "", name); named = 1
        if (!(name in seen)) { seen[name] = 1; print name, file, line }
      }
      if (!semi) break
      rest = substr(rest, semi + 1); decl = ""; named = 0
    }
  }' | LC_ALL=C sort -u -k1,1 >"$work/where"
# An export that compiles but was not found above would escape the check.
LC_ALL=C join -v1 "$work/exports" <(cut -d' ' -f1 "$work/where") | LC_ALL=C comm -23 - "$work/undeclared" \
  >"$work/unlocated"

# Documented: judged in the header itself.
awk -v root="$root/include/" '
  function load(f,    n, s) {
    if (f in loaded) return
    loaded[f] = 1; n = 0
    while ((getline s < f) > 0) {
      text[f, ++n] = s
      if (match(s, /^#[ ]*define[ ]+[A-Za-z_][A-Za-z0-9_]*/)) {
        m = substr(s, RSTART, RLENGTH); sub(/^#[ ]*define[ ]+/, "", m); defined_at[m] = f SUBSEP n
      }
    }
    close(f); size[f] = n
  }
  function heading(c) {
    gsub(/\/\*|\*\/|\/\/|[-*=]/, " ", c)
    return split(c, w, " ") < 3
  }
  # The comment that ends directly above line l of f (through declarations, continuations and
  # preprocessor conditionals, not through a blank line) documents it.
  function documented(f, l,    s, c, k) {
    s = text[f, l]
    if (s ~ /[;)][ ]*(\/\*|\/\/)/) return 1
    for (k = l - 1; k >= 1; --k) {
      s = text[f, k]
      if (s ~ /^[ ]*$/) return 0
      if (s ~ /\*\/[ \\]*$/ && s !~ /^[ ]*KI_/) {
        c = s
        while (c !~ /\/\*/ && k > 1) c = text[f, --k] " " c
        return !heading(c)
      }
      if (s ~ /^[ ]*\/\//) return !heading(s)
    }
    return 0
  }
  # A declaration written out by a macro: documented when the line itself is, or when one of the
  # macros it names is documented at its definition.
  function macro_documented(f, l,    s, m, d) {
    s = text[f, l]
    while (match(s, /[A-Z][A-Z0-9_]+/)) {
      m = substr(s, RSTART, RLENGTH); s = substr(s, RSTART + RLENGTH)
      if (m in defined_at) {
        split(defined_at[m], d, SUBSEP)
        if (documented(d[1], d[2])) return 1
      }
    }
    return 0
  }
  BEGIN {
    cmd = "ls " root "*.h " root "ki/*.h 2>/dev/null"
    while ((cmd | getline f) > 0) load(f)
    close(cmd)
  }
  {
    name = $1; f = $2; l = $3
    load(f)
    literal = index(text[f, l], name) > 0
    ok = documented(f, l) || (!literal && macro_documented(f, l))
    if (!ok) { sub(root, "", f); print name " (" f ":" l ")" }
  }' "$work/where" >"$work/undocumented"

# A host that includes ki.h sees every family.
for h in "$root"/include/ki/*.h; do
  grep -q "^#include \"ki/$(basename "$h")\"" "$root/include/ki.h" || echo "ki/$(basename "$h")"
done >"$work/unlisted"

status=0
if [ "$strict" -ne 0 ]; then
  echo "public headers that do not compile cleanly as C99 and as C++20:"
  cat "$work/strict_c" "$work/strict_cxx"
  status=1
fi
if [ -s "$work/unlisted" ]; then
  echo "public headers that ki.h does not include:"
  cat "$work/unlisted"
  status=1
fi
if [ -s "$work/undeclared" ]; then
  echo "exported but not declared in the public headers:"
  cat "$work/undeclared"
  status=1
fi
if [ -s "$work/unlocated" ]; then
  echo "declared where this check cannot find the declaration:"
  cat "$work/unlocated"
  status=1
fi
if [ -s "$work/undocumented" ]; then
  echo "declared without a documentation comment:"
  cat "$work/undocumented"
  status=1
fi
[ "$status" -eq 0 ] && echo "headers: all $(wc -l <"$work/exports") exports declared and documented"
exit "$status"
