#!/usr/bin/env bash
# Installs what is missing, builds the application bundle of the release
# configuration (preset "default") and runs HalvoVPNMac on its console: a
# short scripted session first, then, from a terminal, whatever you type.
#
# As root (with openvpn, which setup installs) the session uses a real
# tunnel: scripts/openvpn-test-server.sh brings up a test OpenVPN server in
# a network namespace; in the client namespace beside it the tunnel service
# (the extension, HalvoVpnSystemTunnel) runs as root, socket-activated by
# systemd-socket-activate as systemd would start it, and HalvoVPNMac runs as
# an ordinary user (the one who ran sudo, else a throwaway system user made
# for the run) in a throwaway group that the service admits. The application
# connects with the server's profile, sends traffic to the
# TEST-NET address 203.0.113.10 and to 81.2.69.160 (a public address the
# country data locates, answered by the test server inside its namespace),
# reads the atlas, stays up for a few clock ticks of the extension and
# disconnects. Nothing leaves the two namespaces; they, the server and its
# files are removed at the end. Otherwise the session stays offline.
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
# icons are written to <build>/tray-icons, and so is the connection atlas as
# the application draws it (Atlas.png; without a display Xvfb is started
# for the run). The console's window holds nothing but the atlas, so that
# one picture shows it.
#
# The terminal gets a short account: one line per stage with its elapsed
# time, who the service and the application run as, and where the pictures
# and the log are. Everything else (the build, the server, the console's
# JSON lines, the decrypted diagnostics) goes to the log, <build>/run.log.
# A failure names its stage and shows the log's last lines.
#
# HALVO_BUILD_DIR chooses another build folder (default: build/default).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${HALVO_BUILD_DIR:-build/default}
case $build in /*) ;; *) build=$root/$build ;; esac

mkdir -p "$build"
log=$build/run.log
atlas_picture=$build/tray-icons/Atlas.png
: >"$log"
# fd 7: the account on the terminal; everything else goes to the log.
exec 7>&1 >>"$log" 2>&1
account() { printf '%s\n' "$*" >&7; }
stage=set-up
stage_start=$(date +%s.%N)
run_start=$stage_start
elapsed() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { s = b - a; if (s < 60) printf "%.1fs", s; else printf "%dm%02ds", s / 60, s % 60 }'; }
# Ends the current stage with its line on the terminal and starts the next.
stage_done() {
  printf '%-22s %8s  %s\n' "$stage" "$(elapsed "$stage_start")" "${1:-}" >&7
  # Standard error: inside the scripted session, standard output is the
  # console's input.
  echo "=== $stage done: ${1:-}" >&2
  stage=${2:-}
  stage_start=$(date +%s.%N)
}
reported=
report_failure() {
  [ -z "$reported" ] || return 0
  reported=1
  {
    echo "FAILED at stage \"$stage\" after $(elapsed "$stage_start"); the log's last lines:"
    tail -n 25 "$log" | sed 's/^/  | /'
    echo "full log: $log"
  } >&7
}
trap 'status=$?; [ "$status" -eq 0 ] || report_failure' EXIT
account "HalvoVPN run: log in $log"

echo "=== set-up"
bash scripts/setup.sh
cmake --preset default -B "$build"
stage_done "packages and configuration" build

# The build's progress stays on one line of a terminal.
echo "=== build"
progress() {
  local line last=
  while IFS= read -r line; do
    printf '%s\n' "$line"
    if [ -t 7 ] && [[ $line =~ ^\[([0-9]+)/([0-9]+)\] ]]; then
      printf '\rbuild %s/%s %s ' "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}" "$(elapsed "$stage_start")" >&7
      last=1
    fi
  done
  [ -z "$last" ] || printf '\r\033[K' >&7
}
cmake --build "$build" --target HalvoVPNBundle 2>&1 | progress
stage_done "$build/App" "service up"

state=$(mktemp -d -t halvovpn-run-XXXXXX)
input_pid=
tail_pid=
server=
service_pid=
run_group=
run_user_made=
source scripts/xvfb.sh
cleanup() {
  local status=$?
  [ "$status" -eq 0 ] || report_failure
  [ -n "$input_pid" ] && kill "$input_pid" 2>/dev/null || true
  [ -f "$state/tail.pid" ] && kill "$(cat "$state/tail.pid")" 2>/dev/null || true
  if [ -n "$service_pid" ]; then
    kill -TERM "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  [ -n "$server" ] && bash "$root/scripts/openvpn-test-server.sh" down "$server" || true
  [ -n "$run_user_made" ] && userdel "$run_user_made" 2>/dev/null || true
  [ -n "$run_group" ] && groupdel "$run_group" 2>/dev/null || true
  stop_xvfb
  rm -rf "$state"
}
trap cleanup EXIT
start_xvfb

# A real tunnel needs root (namespaces, the TUN device) and Debian's openvpn
# for the test server.
tunnel_unavailable=
if [ "$(id -u)" -ne 0 ]; then
  tunnel_unavailable="not running as root"
else
  for tool in openvpn openssl ip python3; do
    command -v "$tool" >/dev/null || { tunnel_unavailable="$tool is not installed"; break; }
  done
fi
client_ns=
if [ -z "$tunnel_unavailable" ]; then
  server=$state/server
  if bash scripts/openvpn-test-server.sh up "$server" "run$$" && client_ns=$(cat "$server/client-ns"); then
    echo "--- a test OpenVPN server runs in namespace $(cat "$server/server-ns"); HalvoVPNMac runs in $client_ns" >&2
    # Every group may open ICMP datagram sockets, as systemd's sysctl
    # defaults allow on a real machine; a new namespace starts at "1 0", and
    # the unprivileged application's probes and egress trace need them.
    ip netns exec "$client_ns" sysctl -qw net.ipv4.ping_group_range="0 2147483647" ||
      echo "--- net.ipv4.ping_group_range of $client_ns stays as it was" >&2
  else
    tunnel_unavailable="the test OpenVPN server did not start"
    server=
  fi
fi
if [ -n "$tunnel_unavailable" ]; then
  echo "--- offline session: no tunnel, because $tunnel_unavailable" >&2
  account "offline session: no tunnel, because $tunnel_unavailable"
fi

# The tunnel service, root, in the client namespace, as systemd starts it:
# its socket passed by socket activation, root:<group> 0660 as the socket
# unit makes it. The application runs as an ordinary user in that group.
app_user=()
if [ -n "$client_ns" ]; then
  chmod 0755 "$state"
  run_group="halvorun$$"
  groupadd --system "$run_group"
  if [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ] && id -u "$SUDO_USER" >/dev/null 2>&1; then
    run_user=$SUDO_USER
  else
    run_user="halvorun$$"
    useradd --system --no-create-home --shell /usr/sbin/nologin --gid nogroup "$run_user"
    run_user_made=$run_user
  fi
  extension=$(echo "$build"/App/Contents/Library/SystemExtensions/*.Tunnel.systemextension)
  mkdir -p "$state/run" && chmod 0755 "$state/run"
  service_socket=$state/run/tunnel.sock
  ip netns exec "$client_ns" systemd-socket-activate -l "$service_socket" \
      -E HALVO_TUNNEL_SERVICE_GROUP="$run_group" -E RUNTIME_DIRECTORY="$state/service-state" \
      -E HALVO_BUNDLE="$extension" -E XDG_DATA_HOME="$state/service-data" -E PATH \
      "$extension/HalvoVpnSystemTunnel" 2>"$state/service.log" &
  service_pid=$!
  for _ in $(seq 100); do [ -S "$service_socket" ] && break; sleep 0.1; done
  [ -S "$service_socket" ] || { echo "--- the tunnel service's socket did not appear"; cat "$state/service.log"; exit 1; }
  chown "root:$run_group" "$service_socket" && chmod 0660 "$service_socket"
  mkdir -p "$state/home" "$state/icons"
  chown "$run_user" "$state/home" "$state/icons"
  app_user=(setpriv --reuid="$(id -u "$run_user")" --regid="$(id -g "$run_user")"
            --groups="$(getent group "$run_group" | cut -d: -f3)"
            env HOME="$state/home" HALVO_TUNNEL_SERVICE_SOCKET="$service_socket")
  service_uid=$(stat -c %u /proc/$service_pid)
  echo "--- the tunnel service runs as uid $service_uid (pid $service_pid);" \
       "HalvoVPNMac runs as $run_user (uid $(id -u "$run_user"))" >&2
  stage_done "test server in $(cat "$server/server-ns"), tunnel service in $client_ns" "tunnel up"
  account "users: tunnel service $(id -un "$service_uid") (uid $service_uid), HalvoVPNMac $run_user (uid $(id -u "$run_user"))"
else
  stage="atlas picture written"
  stage_start=$(date +%s.%N)
  account "users: HalvoVPNMac $(id -un) (uid $(id -u))"
fi

source "$root/scripts/console-wait.sh"

# Waits (up to $3 seconds) until the console printed the text $1 at least
# $2 times.
await_count() {
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    [ "$(grep -cF -- "$1" "$state/output" 2>/dev/null || true)" -ge "$2" ] && return 0
    sleep 0.1
  done
  echo "--- $1 was not printed $2 times within $3 s" >&2
  return 1
}

# Hands the atlas reply of the call with id $1 to the atlas view, as the
# script does, and waits for the console to write the atlas drawn with it.
show_atlas() {
  local update drawn
  update=$(python3 - "$1" "$state/output" <<'PY'
import json, sys
want, path = int(sys.argv[1]), sys.argv[2]
tag = reply = None
for text in open(path, encoding="utf-8", errors="replace"):
    try:
        line = json.loads(text)
    except ValueError:
        continue
    view = line.get("view")
    if isinstance(view, dict) and view.get("name") == "HalvoConnectionAtlas":
        tag = view.get("tag")
    if line.get("id") == want and isinstance(line.get("resolve"), str):
        reply = line["resolve"]
if tag is not None and reply not in (None, "null"):
    print(json.dumps({"update": tag, "props": {"atlasState": json.loads(reply)}}))
PY
) || return 0
  [ -n "$update" ] || { echo "--- no atlas reply to draw" >&2; return 0; }
  drawn=$(grep -cF '"atlasSnapshot"' "$state/output" || true)
  echo "$update"
  await_count '"atlasSnapshot"' $((drawn + 1)) 30
}

# Reads the atlas from the machine's own connections (no tunnel) twice, a
# second apart, and draws the second reading.
direct_atlas() {
  await_output '"property":"onAtlasStatus"' 60 || return 0
  grep -qF '"status":"ready"' "$state/output" || { echo "--- the atlas is unavailable here" >&2; return 0; }
  echo '{"id": 20, "call": "HalvoDesktop.invoke", "args": ["readAtlasTraffic", "{\"source\":\"direct\"}"]}'
  await_output '"id":20,' 15 || return 0
  sleep 1
  echo '{"id": 21, "call": "HalvoDesktop.invoke", "args": ["readAtlasTraffic", "{\"source\":\"direct\"}"]}'
  await_output '"id":21,' 15 || return 0
  if show_atlas 21; then atlas_written; fi
}

# The atlas picture's stage line, once the console wrote the picture.
atlas_written() {
  [ "$stage" = "atlas picture written" ] || return 0
  grep -qF '"atlasSnapshot"' "$state/output" || return 0
  stage_done "$atlas_picture" "session"
}

# A TCP exchange on port 443 and a UDP echo with each address behind the
# tunnel, from the client namespace.
talk_through_tunnel() {
  ip netns exec "$client_ns" python3 - >&2 <<'PY' || true
import socket
for far in ("203.0.113.10", "81.2.69.160"):
    with socket.create_connection((far, 443), timeout=5) as s:
        print(f"tcp {far}:443 answered:", s.recv(100).decode().strip())
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.settimeout(5)
    u.sendto(b"atlas", (far, 7))
    print(f"udp {far}:7 echoed:", u.recv(100).decode())
PY
}

# Connects with the test server's profile, sends traffic through the
# tunnel, reads the atlas and disconnects; waits for each answer in the
# console's output.
tunnel_session() {
  local profile
  profile=$(python3 -c 'import json, sys; print(json.dumps(open(sys.argv[1]).read()))' "$server/client.ovpn")
  echo '{"id": 10, "call": "HalvoVpnMacNative.requestPermissions", "args": []}'
  await_output '"id":10,' 15 || return 0
  echo "{\"id\": 11, \"call\": \"HalvoVpnMacNative.connect\", \"args\": [\"test-server\", $profile]}"
  await_output '"id":11,' 60 || return 0
  grep -qF '"id":11,"resolve":{"errorCode":null' "$state/output" || return 0
  stage_done "connected to the test server" "atlas picture written"
  # The first atlas read starts the extension's recording; the next one
  # lists what passed in between.
  echo '{"id": 12, "call": "HalvoDesktop.invoke", "args": ["readAtlasTraffic", "{\"source\":\"vpn\"}"]}'
  await_output '"id":12,' 15 || true
  echo "--- traffic from $client_ns through the tunnel:" >&2
  ip netns exec "$client_ns" getent ahostsv4 halvo.example >&2 || true
  talk_through_tunnel
  sleep 1
  # This read also traces the route to the interval's HTTPS destination
  # through the tunnel's interface; the next read carries that egress path.
  echo '{"id": 13, "call": "HalvoDesktop.invoke", "args": ["readAtlasTraffic", "{\"source\":\"vpn\",\"trace\":true}"]}'
  await_output '"id":13,' 15 || true
  if show_atlas 13; then atlas_written; fi
  # The extension records its traffic counters every 5 s while the tunnel
  # is up; stay for two of them.
  echo "--- keeping the tunnel up for the extension's traffic records" >&2
  sleep 11
  # The recording lease ran out meanwhile: this read starts a new one, and
  # the next one shows the traffic of the time between with the egress path.
  echo '{"id": 15, "call": "HalvoDesktop.invoke", "args": ["readAtlasTraffic", "{\"source\":\"vpn\",\"trace\":true}"]}'
  await_output '"id":15,' 15 || true
  talk_through_tunnel
  sleep 1
  echo '{"id": 16, "call": "HalvoDesktop.invoke", "args": ["readAtlasTraffic", "{\"source\":\"vpn\",\"trace\":true}"]}'
  await_output '"id":16,' 15 || true
  if show_atlas 16; then atlas_written; fi
  echo '{"id": 14, "call": "HalvoVpnMacNative.disconnect", "args": []}'
  await_output '"id":14,' 30 || true
}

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
  if [ -n "$client_ns" ]; then tunnel_session; else direct_atlas; fi
  if [ -t 3 ]; then
    # From here on the person reads the console's lines on the terminal.
    tail -n 0 -f "$state/output" >&7 &
    echo $! >"$state/tail.pid"
    account "HalvoVPNMac is running: type JSON lines, Ctrl-D or {\"ui\": \"quit\"} to quit."
    exec cat <&3
  fi
}

mkfifo "$state/input"
session >"$state/input" &
input_pid=$!

run_in_namespace=()
[ -z "$client_ns" ] || run_in_namespace=(ip netns exec "$client_ns")
home=$state
icons=$build/tray-icons
if [ -n "$client_ns" ]; then home=$state/home; icons=$state/icons; fi
status=0
app_start=$(date +%s.%N)
"${run_in_namespace[@]}" "${app_user[@]}" env HALVO_BUNDLE="$build/App" \
    XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" \
    XDG_CACHE_HOME="$home/cache" XDG_STATE_HOME="$home/state" \
  "$build/App/HalvoVPNMac" --console --tray-icons "$icons" <"$state/input" | tee "$state/output" &
app_pid=$!
if [ -n "$client_ns" ]; then
  for _ in $(seq 50); do
    app=$(pgrep -n -f "$build/App/HalvoVPNMac --console" || true)
    [ -n "$app" ] && break
    sleep 0.1
  done
  [ -n "$app" ] && echo "--- HalvoVPNMac runs with uid $(stat -c %u "/proc/$app") (pid $app)" >&2
fi
wait "$app_pid" || status=$?
[ ! -f "$state/tail.pid" ] || { kill "$(cat "$state/tail.pid")" 2>/dev/null || true; rm -f "$state/tail.pid"; }
if [ "$icons" != "$build/tray-icons" ]; then
  mkdir -p "$build/tray-icons"
  cp -f "$icons"/*.png "$build/tray-icons/" 2>/dev/null || true
fi
# A reader of the terminal would wait for a line nobody types any more.
kill "$input_pid" 2>/dev/null || true
wait "$input_pid" 2>/dev/null || true
input_pid=

if [ -n "$client_ns" ]; then
  if grep -qF '"id":11,"resolve":{"errorCode":null' "$state/output"; then
    echo "--- the tunnel came up, carried traffic and went down again" >&2
    [ "$status" -ne 0 ] || printf '%-22s %8s  %s\n' "session" "$(elapsed "$app_start")" \
      "the tunnel carried traffic and went down again" >&7
  else
    echo "--- the tunnel did not come up (see the answer with id 11)" >&2
    grep -F '"id":11,' "$state/output" | cut -c1-300 || true
    report_failure
    [ "$status" -ne 0 ] || status=1
  fi
fi
if [ "$status" -ne 0 ]; then
  stage=session
  echo "--- HalvoVPNMac ended with status $status" >&2
  report_failure
fi

if [ -f "$build/tray-icons/Atlas.png" ] && grep -qF '"atlasSnapshot"' "$state/output"; then
  echo "--- the connection atlas as last drawn: $build/tray-icons/Atlas.png" >&2
  account "atlas picture:        $build/tray-icons/Atlas.png"
elif [ -z "$reported" ]; then
  account "no atlas picture was written (see the log)"
fi

echo "--- diagnostics recorded (decrypted with $build/dev-diagnostics/recipient-private-key.b64):" >&2
shopt -s nullglob
logs=("$home"/data/HalvoVPN/Diagnostics/*.hvlog "$state"/service-data/HalvoVPN/Diagnostics/*.hvlog)
if ((${#logs[@]})); then
  "$build/dev-tools/halvo-dev-bundle" read-log --key "$build/dev-diagnostics/recipient-private-key.b64" "${logs[@]}" >&2 || true
fi
account "console, diagnostics: $log (the run's folder is removed)"
account "total $(elapsed "$run_start")"
# The failure has been told above.
reported=1
exit "$status"
