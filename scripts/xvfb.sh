# Sourced by run.sh and test.sh: when no display is named ($DISPLAY or
# $WAYLAND_DISPLAY), starts Xvfb on a free display number, exports DISPLAY
# and sets HALVO_XVFB_PID; `stop_xvfb` ends it. Without Xvfb nothing is
# started, and what needs a display reports itself unavailable or skips.
HALVO_XVFB_PID=
start_xvfb() {
  [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ] && return 0
  command -v Xvfb >/dev/null || { echo "--- no display and no Xvfb: the atlas stays unavailable" >&2; return 0; }
  local fifo number
  fifo=$(mktemp -u -t halvo-xvfb-XXXXXX)
  mkfifo "$fifo"
  # -displayfd writes the display number it chose once it accepts clients.
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$fifo" 2>/dev/null &
  HALVO_XVFB_PID=$!
  if read -r -t 10 number <"$fifo"; then
    export DISPLAY=":$number"
  else
    echo "--- Xvfb did not start: the atlas stays unavailable" >&2
    kill "$HALVO_XVFB_PID" 2>/dev/null || true
    HALVO_XVFB_PID=
  fi
  rm -f "$fifo"
}
stop_xvfb() {
  [ -n "$HALVO_XVFB_PID" ] || return 0
  kill "$HALVO_XVFB_PID" 2>/dev/null || true
  wait "$HALVO_XVFB_PID" 2>/dev/null || true
  HALVO_XVFB_PID=
}
