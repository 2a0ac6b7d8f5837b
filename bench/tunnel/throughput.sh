#!/usr/bin/env bash
# TCP throughput through a real tunnel (root only; skips otherwise).
#
# scripts/openvpn-test-server.sh brings up the test OpenVPN server in a
# network namespace, with an iperf3 server behind the tunnel on
# 203.0.113.10. In the client namespace the same profile then carries
# `iperf3 -c 203.0.113.10 -t $DURATION`, taking turns:
#   extension  HalvoVPNMac (console) connects through its extension: the
#              OpenVPN 3 core, the packet flow of its own TUN device and the
#              atlas tap, with the atlas read (its recording lease renewed)
#              every 2 s while iperf3 runs;
#   openvpn    Debian's openvpn client alone with the same profile (the same
#              negotiated data cipher) on its own TUN device.
# Each turn reports the received throughput and the CPU time of the tunnel
# process (the extension, or openvpn) over the run; the end prints the
# median throughput ratio extension/openvpn.
#
# Build first: cmake --preset default && cmake --build --preset default
# (the bundle in build/default/App). RUNS (default 3) turns each, DURATION
# (default 10) seconds each; HALVO_BUILD_DIR chooses another build folder.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=${HALVO_BUILD_DIR:-build/default}
case $build in /*) ;; *) build=$root/$build ;; esac
runs=${RUNS:-3}
duration=${DURATION:-10}

skip() { echo "tunnel throughput benchmark skipped: $*" >&2; exit 0; }
[ "$(id -u)" -eq 0 ] || skip "needs root (network namespaces, TUN devices)"
for tool in iperf3 openvpn openssl ip python3; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/setup.sh)"
done
[ -x "$build/App/HalvoVPNMac" ] || skip "no application bundle in $build/App (build the default preset first)"

state=$(mktemp -d -t halvovpn-bench-XXXXXX)
server=$state/server
console_pid=
cleanup() {
  exec 5>&- 2>/dev/null || true
  [ -n "$console_pid" ] && kill "$console_pid" 2>/dev/null || true
  [ -f "$state/openvpn.pid" ] && kill "$(cat "$state/openvpn.pid")" 2>/dev/null || true
  [ -f "$state/iperf.pid" ] && kill "$(cat "$state/iperf.pid")" 2>/dev/null || true
  bash "$root/scripts/openvpn-test-server.sh" down "$server" >/dev/null 2>&1 || true
  rm -rf "$state"
}
trap cleanup EXIT

bash scripts/openvpn-test-server.sh up "$server" "bench$$" 2>/dev/null
cli=$(cat "$server/client-ns")
srv=$(cat "$server/server-ns")
ip netns exec "$srv" iperf3 -s -B 203.0.113.10 -D --pidfile "$state/iperf.pid"
sleep 0.5

# CPU seconds (user + system) a process has used so far.
cpu_seconds() {
  python3 -c '
import os, sys
fields = open(f"/proc/{sys.argv[1]}/stat").read().rsplit(")", 1)[1].split()
print((int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK"))' "$1"
}

# Received throughput (Mbit/s) of one iperf3 run in the client namespace.
iperf_run() {
  ip netns exec "$cli" iperf3 -c 203.0.113.10 -t "$duration" -J >"$state/iperf.json"
  python3 -c 'import json, sys; print(round(json.load(open(sys.argv[1]))["end"]["sum_received"]["bits_per_second"] / 1e6, 1))' \
    "$state/iperf.json"
}

source "$root/scripts/console-wait.sh"

# One turn of the extension: prints "<Mbit/s> <cpu seconds>".
extension_turn() {
  rm -f "$state/input" "$state/output"
  mkfifo "$state/input"
  ip netns exec "$cli" env HALVO_BUNDLE="$build/App" XDG_CONFIG_HOME="$state/config" \
      XDG_DATA_HOME="$state/data" XDG_CACHE_HOME="$state/cache" XDG_STATE_HOME="$state/state" \
    "$build/App/HalvoVPNMac" --console <"$state/input" >"$state/output" 2>/dev/null &
  console_pid=$!
  exec 5>"$state/input"
  local profile
  profile=$(python3 -c 'import json, sys; print(json.dumps(open(sys.argv[1]).read()))' "$server/client.ovpn")
  echo '{"id": 1, "call": "HalvoVpnMacNative.requestPermissions", "args": []}' >&5
  await_output '"id":1,' 15
  echo "{\"id\": 2, \"call\": \"HalvoVpnMacNative.connect\", \"args\": [\"bench\", $profile]}" >&5
  await_output '"id":2,' 60
  grep -qF '"id":2,"resolve":{"errorCode":null' "$state/output" || { echo "the extension did not connect" >&2; return 1; }
  local extension
  extension=$(pgrep -f "PacketTunnel.appex/HalvoVpnSystemTunnel" | head -1)
  local before after mbits id=10
  before=$(cpu_seconds "$extension")
  iperf_run >"$state/mbits" &
  local iperf=$!
  while kill -0 "$iperf" 2>/dev/null; do
    echo "{\"id\": $id, \"call\": \"HalvoDesktop.invoke\", \"args\": [\"readAtlasTraffic\", \"{\\\"source\\\":\\\"vpn\\\"}\"]}" >&5
    id=$((id + 1))
    sleep 2
  done
  wait "$iperf"
  after=$(cpu_seconds "$extension")
  mbits=$(cat "$state/mbits")
  echo '{"id": 3, "call": "HalvoVpnMacNative.disconnect", "args": []}' >&5
  await_output '"id":3,' 30
  echo '{"ui": "quit"}' >&5
  exec 5>&-
  wait "$console_pid" 2>/dev/null || true
  console_pid=
  echo "$mbits $(python3 -c "print(round($after - $before, 2))")"
}

# One turn of Debian's openvpn client: prints "<Mbit/s> <cpu seconds>".
openvpn_turn() {
  rm -f "$state/openvpn.log"
  ip netns exec "$cli" openvpn --config "$server/client.ovpn" --dev utun9 --dev-type tun --verb 3 \
    --daemon halvo-bench-client --writepid "$state/openvpn.pid" --log "$state/openvpn.log"
  local i
  for i in $(seq 200); do
    grep -q "Initialization Sequence Completed" "$state/openvpn.log" 2>/dev/null && break
    sleep 0.05
  done
  grep -q "Initialization Sequence Completed" "$state/openvpn.log" || { echo "openvpn did not connect" >&2; return 1; }
  local pid before after mbits
  pid=$(cat "$state/openvpn.pid")
  before=$(cpu_seconds "$pid")
  mbits=$(iperf_run)
  after=$(cpu_seconds "$pid")
  kill "$pid"
  for i in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  rm -f "$state/openvpn.pid"
  echo "$mbits $(python3 -c "print(round($after - $before, 2))")"
}

echo "turn        Mbit/s   CPU s (over ${duration} s)"
results=()
for ((i = 1; i <= runs; i++)); do
  # Who goes first changes every round, so a drifting host favours neither.
  if ((i % 2)); then order="extension openvpn"; else order="openvpn extension"; fi
  for who in $order; do
    read -r mbits cpu < <("${who}_turn")
    printf '%-10s %8s %8s\n' "$who" "$mbits" "$cpu"
    results+=("$who $mbits $cpu")
  done
done

printf '%s\n' "${results[@]}" | python3 -c '
import statistics, sys
rows = [line.split() for line in sys.stdin if line.strip()]
ext = [float(r[1]) for r in rows if r[0] == "extension"]
ovpn = [float(r[1]) for r in rows if r[0] == "openvpn"]
ext_cpu = [float(r[2]) for r in rows if r[0] == "extension"]
ovpn_cpu = [float(r[2]) for r in rows if r[0] == "openvpn"]
pairs = [e / o for e, o in zip(ext, ovpn) if o > 0]
print(f"median throughput: extension {statistics.median(ext):.1f} Mbit/s, openvpn {statistics.median(ovpn):.1f} Mbit/s")
print(f"median ratio extension/openvpn (per round): {statistics.median(pairs):.3f}")
print(f"median CPU over the run: extension {statistics.median(ext_cpu):.2f} s, openvpn {statistics.median(ovpn_cpu):.2f} s")'
