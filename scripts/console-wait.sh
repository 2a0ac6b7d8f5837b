# Waiting for HalvoVPNMac's console: sourced by scripts that drive it and
# keep its output in "$state/output".

# Waits (up to $2 seconds) for a console line holding the text $1.
await_output() {
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    grep -qF -- "$1" "$state/output" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "--- no answer holding $1 within $2 s" >&2
  return 1
}
