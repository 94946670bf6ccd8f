#!/usr/bin/env bash
# The Debian package as a user receives it: what it holds, and the executable unpacked from
# it serving the sign-in page with its static files from the package's own share folder.
# Usage: check_package.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/out/brenvo_*_amd64.deb)
contents=$(dpkg-deb -c "$deb")
for f in ./usr/bin/brenvo ./usr/share/brenvo/templates/login.html ./usr/share/brenvo/static/css/app.css \
  ./usr/share/applications/brenvo.desktop ./usr/share/icons/hicolor/scalable/apps/brenvo.svg \
  ./usr/share/icons/hicolor/48x48/apps/brenvo.png ./usr/share/icons/hicolor/256x256/apps/brenvo.png \
  ./usr/lib/systemd/system/brenvo.service ./usr/share/doc/brenvo/copyright ./usr/share/doc/brenvo/brenvo.env.example; do
  grep -q " $f\$" <<<"$contents" || { echo "o pacote não tem $f"; exit 1; }
done
dpkg-deb -f "$deb" Depends | grep -q 'libsqlite3' || { echo "dependências não calculadas: $(dpkg-deb -f "$deb" Depends)"; exit 1; }
dpkg-deb -I "$deb" postinst >/dev/null

dpkg-deb -x "$deb" "$work/root"
get() {  # get PORT PATH: the whole answer of a plain GET
  exec 3<>"/dev/tcp/127.0.0.1/$1" || return 1
  printf 'GET %s HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' "$2" >&3
  cat <&3
  exec 3<&-
}
for attempt in 1 2 3 4 5; do
  port=$((20000 + RANDOM % 40000))
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && continue  # taken
  mkdir -p "$work/run"
  (cd "$work/run" && exec env -i PATH=/usr/bin:/bin HOME="$work/run" CRM_SECRET=0123456789abcdef0123456789abcdef01 \
    CRM_PORT="$port" DB_PATH="$work/run/brenvo.db" "$work/root/usr/bin/brenvo" server >"$work/server.log" 2>&1) &
  pid=$!
  for _ in $(seq 1 300); do
    get "$port" /healthz 2>/dev/null | grep -q '"ok":true' && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if get "$port" /healthz 2>/dev/null | grep -q '"ok":true'; then break; fi
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=
done
[ -n "$pid" ] || { echo "o executável do pacote não subiu:"; cat "$work/server.log"; exit 1; }
login=$(get "$port" /login)
grep -q '^HTTP/1.[01] 200' <<<"$login" || { echo "GET /login não respondeu 200:"; head -5 <<<"$login"; exit 1; }
css=$(get "$port" /static/css/app.css)
grep -q '^HTTP/1.[01] 200' <<<"$css" || { echo "o arquivo estático não veio do pacote:"; head -5 <<<"$css"; exit 1; }
echo "pacote ok: $(basename "$deb")"
