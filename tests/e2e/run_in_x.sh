#!/bin/sh
# Runs one command on a desktop of its own: an Xvfb screen with the openbox window manager and
# the trayer system tray (an XEmbed tray host). Everything started here ends with the command;
# the command's exit status is the script's.
#   run_in_x.sh <command> [arguments...]
# KELVADO_SCREEN_SIZE sets the screen (WIDTHxHEIGHT; 1920x1080 when unset).
# KELVADO_PANEL_TINT sets the tray panel's colour (0xRRGGBB; the GTK theme's grey when unset).
set -u
work=$(mktemp -d "${TMPDIR:-/tmp}/kelvado-x.XXXXXX")
pids=""
cleanup() {
  for pid in $pids; do kill "$pid" 2>/dev/null; done
  for pid in $pids; do wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# Xvfb picks a free display number itself and writes it to descriptor 3. On a machine where
# many desktops start at once, the window manager now and then cannot reach the server that
# has just said its number: the desktop is then started afresh, up to three times.
start_desktop() {
  rm -f "$work/display"
  Xvfb -displayfd 3 -screen 0 "${KELVADO_SCREEN_SIZE:-1920x1080}x24" -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
  xvfb_pid=$!
  pids="$xvfb_pid $pids"
  i=0
  while [ ! -s "$work/display" ]; do
    i=$((i + 1))
    if [ "$i" -gt 200 ]; then echo "Xvfb did not start:" >&2; cat "$work/xvfb.log" >&2; return 1; fi
    sleep 0.05
  done
  DISPLAY=":$(cat "$work/display")"
  export DISPLAY
  openbox --sm-disable >"$work/openbox.log" 2>&1 &
  pids="$! $pids"
  i=0
  until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; do
    i=$((i + 1))
    if [ "$i" -gt 200 ]; then
      echo "openbox did not start:" >&2; cat "$work/openbox.log" "$work/xvfb.log" >&2
      kill "$xvfb_pid" 2>/dev/null
      return 1
    fi
    sleep 0.05
  done
}
attempt=1
until start_desktop; do
  attempt=$((attempt + 1))
  if [ "$attempt" -gt 3 ]; then exit 1; fi
  echo "starting the desktop again (attempt $attempt)" >&2
done
# No accessibility bus in the test session.
export NO_AT_BRIDGE=1

# trayer paints its tint only as a "transparent" panel; alpha 0 makes the tint opaque.
panel="--transparent false"
if [ -n "${KELVADO_PANEL_TINT:-}" ]; then panel="--transparent true --alpha 0 --tint $KELVADO_PANEL_TINT"; fi
# shellcheck disable=SC2086 # $panel is a list of options
trayer --edge top --align right --widthtype request --height 24 --SetDockType true \
  --SetPartialStrut true $panel >"$work/trayer.log" 2>&1 &
pids="$! $pids"
i=0
until xprop -root 2>/dev/null | grep -q "_NET_SYSTEM_TRAY_S0\|_NET_ACTIVE_WINDOW" && \
      xwininfo -root -tree 2>/dev/null | grep -q '"panel"'; do
  i=$((i + 1))
  if [ "$i" -gt 200 ]; then echo "trayer did not start:" >&2; cat "$work/trayer.log" >&2; exit 1; fi
  sleep 0.05
done

if command -v dbus-run-session >/dev/null 2>&1; then
  dbus-run-session -- "$@"
else
  "$@"
fi
