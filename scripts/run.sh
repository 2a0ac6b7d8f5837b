#!/usr/bin/env bash
# Installs what is missing, builds the application bundle of the release
# configuration (preset "default") and runs HalvoVPNMac on its console: a
# short scripted session first, then, from a terminal, whatever you type.
#
# The console takes one JSON object per line, for example
#   {"id": 7, "call": "HalvoDesktop.invoke", "args": ["readPreferences", "{}"]}
#   {"id": 8, "call": "HalvoVpnMacNative.getStatus", "args": []}
#   {"listen": "halvoVpnStatusChanged"}      {"mount": true}
#   {"ui": "menu", "item": "toggle"}   {"ui": "close"}   {"ui": "reopen"}
#   {"ui": "minimize"}   {"ui": "quit"}
# and prints answers, events and what a person would see as JSON lines.
# End of input (Ctrl-D) or Ctrl-C quits as the Quit command does.
#
# Preferences, the tunnel configuration and the encrypted diagnostics go to
# a temporary folder that is removed at the end; the diagnostics are shown
# decrypted with the build's development key before that. The menu-bar
# icons are written to <build>/tray-icons.
#
# HALVO_BUILD_DIR chooses another build folder (default: build/default).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${HALVO_BUILD_DIR:-build/default}
case $build in /*) ;; *) build=$root/$build ;; esac

bash scripts/setup.sh
cmake --preset default -B "$build" >/dev/null
cmake --build "$build" --target HalvoVPNBundle

state=$(mktemp -d -t halvovpn-run-XXXXXX)
input_pid=
cleanup() {
  [ -n "$input_pid" ] && kill "$input_pid" 2>/dev/null || true
  rm -rf "$state"
}
trap cleanup EXIT

# The person's terminal, kept for the session's reader: a job in the
# background would otherwise read /dev/null.
exec 3<&0
session() {
  cat <<'EOF'
{"listen": "halvoDesktopAction"}
{"listen": "halvoVpnStatusChanged"}
{"id": 1, "call": "HalvoDesktop.invoke", "args": ["readPreferences", "{}"]}
{"mount": true}
{"view": "HalvoConnectionAtlas", "props": {"onAtlasStatus": true}}
{"id": 2, "call": "HalvoVpnMacNative.getStatus", "args": []}
{"id": 3, "call": "HalvoDesktop.invoke", "args": ["updateTray", "{\"state\":\"disconnected\",\"canConnect\":true}"]}
{"ui": "menu", "item": "servers"}
{"id": 4, "call": "HalvoDesktop.invoke", "args": ["savePreferences", "{\"favorites\":[\"de-1\"],\"closeToTray\":true}"]}
{"ui": "close"}
{"ui": "reopen"}
EOF
  if [ -t 3 ]; then
    echo "HalvoVPNMac is running: type JSON lines, Ctrl-D or {\"ui\": \"quit\"} to quit." >&2
    exec cat <&3
  fi
}

mkfifo "$state/input"
session >"$state/input" &
input_pid=$!

status=0
env HALVO_BUNDLE="$build/App" \
    XDG_CONFIG_HOME="$state/config" XDG_DATA_HOME="$state/data" \
    XDG_CACHE_HOME="$state/cache" XDG_STATE_HOME="$state/state" \
  "$build/App/HalvoVPNMac" --console --tray-icons "$build/tray-icons" <"$state/input" || status=$?
# A reader of the terminal would wait for a line nobody types any more.
kill "$input_pid" 2>/dev/null || true
wait "$input_pid" 2>/dev/null || true
input_pid=

echo "--- diagnostics recorded (decrypted with $build/dev-diagnostics/recipient-private-key.b64):" >&2
shopt -s nullglob
logs=("$state"/data/HalvoVPN/Diagnostics/*.hvlog)
if ((${#logs[@]})); then
  "$build/dev-tools/halvo-dev-bundle" read-log --key "$build/dev-diagnostics/recipient-private-key.b64" "${logs[@]}" >&2
fi
exit "$status"
