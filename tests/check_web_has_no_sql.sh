#!/usr/bin/env bash
# Handler files hold no SQL: they call the data modules under src/store/. Lists every
# file under src/web/ that prepares or runs SQL, or includes what does; fails when one is
# not named in tests/web_sql_allowlist.txt (files still waiting to be moved).
set -u
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
allowlist="$root/tests/web_sql_allowlist.txt"

# The library's types and includes, our helpers, and SQL keywords inside string literals.
patterns=(
  'SQLite::' 'SQLiteCpp' '#include "core/sqlite\.h"' '#include "store/rows\.h"'
  'core::sql::' 'store::connect\(' '\.exec\(' '\brows?_to_json\('
  '"[^"]*\b(SELECT|INSERT (INTO|OR)|UPDATE [A-Za-z_]+ SET|DELETE FROM|CREATE (TABLE|INDEX)|ALTER TABLE|PRAGMA)\b'
)
args=()
for p in "${patterns[@]}"; do args+=(-e "$p"); done

allowed=()
if [[ -f "$allowlist" ]]; then
  while IFS= read -r line; do
    line="${line%%#*}"
    line="$(echo "$line" | xargs)"
    [[ -n "$line" ]] && allowed+=("$line")
  done <"$allowlist"
fi
is_allowed() {
  local f
  for f in "${allowed[@]}"; do [[ "$f" == "$1" ]] && return 0; done
  return 1
}

status=0
offenders=()
while IFS= read -r file; do
  rel="${file#"$root"/}"
  hits="$(grep -nE "${args[@]}" "$file")" || continue
  offenders+=("$rel")
  if is_allowed "$rel"; then
    echo "allowed for now: $rel ($(echo "$hits" | wc -l) lines)"
  else
    echo "SQL in a handler file: $rel"
    echo "$hits" | sed 's/^/  /'
    status=1
  fi
done < <(find "$root/src/web" -type f \( -name '*.cpp' -o -name '*.h' \) | sort)

for f in "${allowed[@]}"; do
  found=0
  for o in "${offenders[@]}"; do [[ "$o" == "$f" ]] && found=1; done
  [[ $found == 0 ]] && echo "clean now, remove it from the allow-list: $f"
done

if [[ $status == 0 ]]; then
  echo "src/web: no SQL outside the allow-list (${#offenders[@]} allowed)"
fi
exit $status
