#!/usr/bin/env bash
# SQL lives in the data modules: no folder under src/ but store/ and core/ prepares or
# runs SQL, or includes what does (main.cpp neither). Fails when a file that does is not
# named in tests/sql_allowlist.txt (files still waiting to be moved), and when a folder
# it is told to check, or one it leaves out, does not exist: a renamed folder must not
# slip past the guard unseen.
# Usage: check_no_sql.sh ROOT [FOLDER…]; without folders, every folder of src/ but the two.
set -u
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
shift || true
allowlist="$root/tests/sql_allowlist.txt"
exempt=(store core)

# The library's types and includes, our helpers, and SQL keywords inside string literals.
patterns=(
  'SQLite::' 'SQLiteCpp' '#include "core/sqlite\.h"' '#include "store/rows\.h"'
  'core::sql::' 'store::connect\(' '\.exec\(' '\brows?_to_json\('
  '"[^"]*\b(SELECT|INSERT (INTO|OR)|UPDATE [A-Za-z_]+ SET|DELETE FROM|CREATE (TABLE|INDEX)|ALTER TABLE|PRAGMA)\b'
)
args=()
for p in "${patterns[@]}"; do args+=(-e "$p"); done

status=0
for e in "${exempt[@]}"; do
  if [[ ! -d "$root/src/$e" ]]; then
    echo "folder not found: src/$e (left out of the check; rename it here too)"
    status=1
  fi
done

folders=("$@")
if [[ ${#folders[@]} == 0 ]]; then
  while IFS= read -r d; do
    name="$(basename "$d")"
    skip=0
    for e in "${exempt[@]}"; do [[ "$name" == "$e" ]] && skip=1; done
    [[ $skip == 0 ]] && folders+=("$name")
  done < <(find "$root/src" -mindepth 1 -maxdepth 1 -type d | sort)
fi

files=("$root/src/main.cpp")
for f in "${folders[@]}"; do
  if [[ ! -d "$root/src/$f" ]]; then
    echo "folder not found: src/$f"
    status=1
    continue
  fi
  while IFS= read -r file; do files+=("$file"); done < <(find "$root/src/$f" -type f \( -name '*.cpp' -o -name '*.h' \) | sort)
done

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

offenders=()
for file in "${files[@]}"; do
  [[ -f "$file" ]] || continue
  rel="${file#"$root"/}"
  hits="$(grep -nE "${args[@]}" "$file")" || continue
  offenders+=("$rel")
  if is_allowed "$rel"; then
    echo "allowed for now: $rel ($(echo "$hits" | wc -l) lines)"
  else
    echo "SQL outside the data modules: $rel"
    echo "$hits" | sed 's/^/  /'
    status=1
  fi
done

for f in "${allowed[@]}"; do
  found=0
  for o in "${offenders[@]}"; do [[ "$o" == "$f" ]] && found=1; done
  [[ $found == 0 ]] && echo "clean now, remove it from the allow-list: $f"
done

if [[ $status == 0 ]]; then
  echo "src (${folders[*]}): no SQL outside the allow-list (${#offenders[@]} allowed)"
fi
exit $status
