#!/usr/bin/env bash
# The include graph runs down only: no file outside web/, desktop/ and gateway_demo/ (and
# main.cpp) includes "web/…"; core/ includes nothing of the product; the process layer
# (app/) includes only core/ and store/; and no two folders of src/ include each other.
set -u
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
cd "$root/src" || { echo "folder not found: $root/src"; exit 1; }
status=0

fail() {
  echo "$1"
  status=1
}

# "folder/file:line:#include "dir/…"" for every quoted include of another folder.
edges="$(grep -rnE --include='*.cpp' --include='*.h' '^#include "[a-z_]+/' . | sed 's#^\./##')"

while IFS= read -r hit; do
  [[ -z "$hit" ]] && continue
  file="${hit%%:*}"
  from="${file%%/*}"
  to="$(echo "$hit" | sed -E 's/.*#include "([a-z_]+)\/.*/\1/')"
  [[ "$from" == "$file" ]] && continue  # main.cpp, at the top of everything
  [[ "$from" == "$to" ]] && continue
  case "$to" in
    web) [[ "$from" =~ ^(desktop|gateway_demo)$ ]] || fail "web/ included from below it: $hit" ;;
  esac
  [[ "$from" == core ]] && fail "core/ includes the product: $hit"
  [[ "$from" == app && ! "$to" =~ ^(core|store)$ ]] && fail "app/ includes a component: $hit"
  echo "$from $to" >>"${TMPDIR:-/tmp}/layers.$$"
done <<<"$edges"

if [[ -f "${TMPDIR:-/tmp}/layers.$$" ]]; then
  sort -u "${TMPDIR:-/tmp}/layers.$$" >"${TMPDIR:-/tmp}/layers.$$.u"
  while read -r a b; do
    if grep -qx "$b $a" "${TMPDIR:-/tmp}/layers.$$.u" && [[ "$a" < "$b" ]]; then
      fail "src/$a and src/$b include each other"
    fi
  done <"${TMPDIR:-/tmp}/layers.$$.u"
  rm -f "${TMPDIR:-/tmp}/layers.$$" "${TMPDIR:-/tmp}/layers.$$.u"
fi

[[ $status == 0 ]] && echo "src: every include runs down"
exit $status
