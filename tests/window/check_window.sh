#!/usr/bin/env bash
# Opens the real desktop window under a private Xvfb and checks that a window titled
# "Brenvo" appears at 1440x900 with a 1024x680 minimum size and shows a page that is
# not blank. Leaves window.png (the window) and window-root.png (the screen) in the
# artifacts folder.
#   usage: check_window.sh BRENVO_EXE ARTIFACTS_DIR
set -uo pipefail

EXE=${1:?usage: check_window.sh BRENVO_EXE ARTIFACTS_DIR}
ART=${2:-.}
WAIT_WINDOW_S=${WAIT_WINDOW_S:-60}   # until the window exists
WAIT_PAINT_S=${WAIT_PAINT_S:-30}     # until its content is not blank
MIN_STDDEV=${MIN_STDDEV:-0.02}       # a uniform picture has 0
CONVERT=/usr/bin/convert             # the real ImageMagick, not a wrapper earlier in PATH
[ -x "$CONVERT" ] || CONVERT=convert

fail() {
  echo "check_window: FALHOU: $*" >&2
  if [ -n "${TMP:-}" ]; then
    for f in app.out app.err xvfb.err; do
      [ -s "$TMP/$f" ] && { echo "--- $f (fim) ---" >&2; tail -n 40 "$TMP/$f" >&2; }
    done
  fi
  exit 1
}

for tool in Xvfb xwininfo xprop import; do
  command -v "$tool" >/dev/null 2>&1 || fail "falta '$tool' (scripts/install-deps --test instala xvfb x11-utils imagemagick)"
done
[ -x "$EXE" ] || fail "executável não encontrado: $EXE"
mkdir -p "$ART" || fail "não foi possível criar $ART"

TMP=$(mktemp -d /tmp/brenvo-window-XXXXXX) || fail "mktemp"
APP_PID=""
XVFB_PID=""

stop_pid() {  # pid: TERM, a few seconds' grace, then KILL
  local pid=$1
  [ -n "$pid" ] || return 0
  kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null
  for _ in $(seq 1 50); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}

cleanup() {
  stop_pid "$APP_PID"
  stop_pid "$XVFB_PID"
  rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A display of our own: Xvfb picks a free number and writes it to the descriptor.
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$TMP/display" 2>"$TMP/xvfb.err" &
XVFB_PID=$!
for _ in $(seq 1 100); do
  [ -s "$TMP/display" ] && break
  kill -0 "$XVFB_PID" 2>/dev/null || fail "Xvfb terminou ao iniciar"
  sleep 0.1
done
[ -s "$TMP/display" ] || fail "Xvfb não informou o display em 10 s"
DISPLAY_NUM=":$(tr -dc '0-9' <"$TMP/display")"

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()') \
  || fail "sem porta livre"

# The window writes caches and settings under HOME and XDG_*: keep them in the temp folder.
mkdir -p "$TMP/home" "$TMP/run" && chmod 700 "$TMP/run"
env -i \
  PATH="${PATH}" LANG="${LANG:-C.UTF-8}" \
  HOME="$TMP/home" \
  XDG_DATA_HOME="$TMP/home/.local/share" \
  XDG_CONFIG_HOME="$TMP/home/.config" \
  XDG_CACHE_HOME="$TMP/home/.cache" \
  XDG_RUNTIME_DIR="$TMP/run" \
  DISPLAY="$DISPLAY_NUM" \
  BV_PORT="$PORT" \
  "$EXE" >"$TMP/app.out" 2>"$TMP/app.err" &
APP_PID=$!

# Wait for the top-level window named "Brenvo". xwininfo prints it as: 0x... "Brenvo": (...)  WxH+X+Y  +X+Y
WIN_LINE=""
deadline=$((SECONDS + WAIT_WINDOW_S))
while [ $SECONDS -lt $deadline ]; do
  kill -0 "$APP_PID" 2>/dev/null || { wait "$APP_PID"; fail "brenvo terminou (status $?) antes de abrir a janela"; }
  WIN_LINE=$(xwininfo -display "$DISPLAY_NUM" -root -tree 2>/dev/null | grep -m1 -E '^ +0x[0-9a-f]+ "Brenvo":') && break
  WIN_LINE=""
  sleep 0.25
done
[ -n "$WIN_LINE" ] || fail "nenhuma janela com título \"Brenvo\" em ${WAIT_WINDOW_S} s"
WIN_ID=$(awk '{print $1}' <<<"$WIN_LINE")
echo "check_window: janela $WIN_LINE"
grep -q 'rodando em http://127.0.0.1:'"$PORT"'/' "$TMP/app.out" \
  || fail "a janela abriu sem a linha \"rodando em http://127.0.0.1:$PORT/\""

# Without a window manager the geometry is exactly what the program asked for.
GEOM=$(grep -oE '[0-9]+x[0-9]+[+-][0-9]+[+-][0-9]+' <<<"$WIN_LINE" | head -n1)
[ "${GEOM%%[+-]*}" = "1440x900" ] || fail "tamanho da janela ${GEOM%%[+-]*}, esperado 1440x900"
HINTS=$(xprop -display "$DISPLAY_NUM" -id "$WIN_ID" WM_NORMAL_HINTS 2>&1)
grep -q 'minimum size: 1024 by 680' <<<"$HINTS" || fail "tamanho mínimo não é 1024x680: $HINTS"

# The page loads after the window maps: retry until the picture has some variation.
SHOT="$ART/window.png"
STDDEV=0
deadline=$((SECONDS + WAIT_PAINT_S))
while [ $SECONDS -lt $deadline ]; do
  kill -0 "$APP_PID" 2>/dev/null || fail "brenvo terminou com a janela aberta"
  if import -display "$DISPLAY_NUM" -window "$WIN_ID" "$SHOT" 2>"$TMP/import.err"; then
    STDDEV=$("$CONVERT" "$SHOT" -format '%[fx:standard_deviation]' info: 2>/dev/null || echo 0)
    if awk -v s="$STDDEV" -v m="$MIN_STDDEV" 'BEGIN { exit !(s > m) }'; then
      break
    fi
  fi
  sleep 1
done
import -display "$DISPLAY_NUM" -window root "$ART/window-root.png" 2>/dev/null || true
awk -v s="$STDDEV" -v m="$MIN_STDDEV" 'BEGIN { exit !(s > m) }' \
  || fail "a janela parece vazia (desvio padrão $STDDEV <= $MIN_STDDEV após ${WAIT_PAINT_S} s); veja $SHOT"

echo "check_window: OK: janela \"Brenvo\" ${GEOM%%[+-]*}, desvio padrão $STDDEV, captura em $SHOT"
exit 0
