#!/usr/bin/env bash
# TCP throughput through a real tunnel (root only; skips otherwise).
#
# scripts/openvpn-test-server.sh brings up the test OpenVPN server in a
# network namespace, with an iperf3 server behind the tunnel on
# 203.0.113.10. In the client namespace the same profile then carries
# `iperf3 -c 203.0.113.10 -t $DURATION` up (client to server) and then with
# -R down (server to client), taking turns:
#   extension  HalvoVPNMac (console) connects through its extension: the
#              OpenVPN 3 core, the packet flow of its own TUN device and the
#              atlas tap, with the atlas read (its recording lease renewed)
#              every 2 s while iperf3 runs;
#   openvpn    Debian's openvpn client alone with the same profile (the same
#              negotiated data cipher) on its own TUN device.
# Each turn reports, for each direction, the received throughput and the
# CPU time of the tunnel process (the extension, or openvpn) over that run,
# and its CPU time per GB carried; the end prints per direction the medians
# and the median ratios extension/openvpn of throughput and of CPU per GB
# (the goal: throughput at least 1.0, CPU per GB at most 1.1).
#
# Build first: cmake --preset default && cmake --build --preset default
# (the bundle in build/default/App). RUNS (default 3) turns each, DURATION
# (default 10) seconds each; HALVO_BUILD_DIR chooses another build folder.
# PROFILE_DIR=<folder> records the extension with `perf record -g` during
# its runs of the first round (extension-up.data, extension-down.data;
# that round's CPU figures then include the recording).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=${HALVO_BUILD_DIR:-build/default}
case $build in /*) ;; *) build=$root/$build ;; esac
runs=${RUNS:-3}
duration=${DURATION:-10}
profile_dir=${PROFILE_DIR:-}
[ -z "$profile_dir" ] || { mkdir -p "$profile_dir"; profile_dir=$(cd "$profile_dir" && pwd); }

skip() { echo "tunnel throughput benchmark skipped: $*" >&2; exit 0; }
[ "$(id -u)" -eq 0 ] || skip "needs root (network namespaces, TUN devices)"
for tool in iperf3 openvpn openssl ip python3 systemd-socket-activate; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/setup.sh)"
done
[ -x "$build/App/HalvoVPNMac" ] || skip "no application bundle in $build/App (build the default preset first)"

state=$(mktemp -d -t halvovpn-bench-XXXXXX)
server=$state/server
console_pid=
service_pid=
cleanup() {
  exec 5>&- 2>/dev/null || true
  [ -n "$console_pid" ] && kill "$console_pid" 2>/dev/null || true
  if [ -n "$service_pid" ]; then
    kill -TERM "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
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

# The extension runs as the tunnel service in the client namespace, started
# as systemd starts it (socket activation); the application, root here too,
# connects to it. Its process stays for every turn: CPU times are deltas.
extension_bundle=$(echo "$build"/App/Contents/Library/SystemExtensions/*.Tunnel.systemextension)
service_socket=$state/tunnel.sock
ip netns exec "$cli" systemd-socket-activate -l "$service_socket" \
    -E RUNTIME_DIRECTORY="$state/service-state" -E HALVO_BUNDLE="$extension_bundle" \
    -E XDG_DATA_HOME="$state/service-data" -E PATH \
    "$extension_bundle/HalvoVpnSystemTunnel" 2>/dev/null &
service_pid=$!
for _ in $(seq 100); do [ -S "$service_socket" ] && break; sleep 0.1; done
sleep 0.5

# CPU seconds (user + system) a process has used so far.
cpu_seconds() {
  python3 -c '
import os, sys
fields = open(f"/proc/{sys.argv[1]}/stat").read().rsplit(")", 1)[1].split()
print((int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK"))' "$1"
}

# One iperf3 run in the client namespace ($1: "up" or "down"): prints the
# received throughput (Mbit/s) and the bytes received.
iperf_run() {
  local reverse=
  [ "$1" = down ] && reverse=-R
  ip netns exec "$cli" iperf3 -c 203.0.113.10 -t "$duration" $reverse -J >"$state/iperf-$1.json"
  python3 -c '
import json, sys
r = json.load(open(sys.argv[1]))["end"]["sum_received"]
print(round(r["bits_per_second"] / 1e6, 1), int(r["bytes"]))' "$state/iperf-$1.json"
}

# Both directions with the tunnel process $1 measured: prints for each
# direction "<Mbit/s> <cpu seconds> <bytes>". $2, when given, is run every
# 2 s while iperf3 runs (the atlas reads); $3, when given, names the perf
# recordings of this turn.
measure_both() {
  local pid=$1 dir before after mbits bytes out= perf=
  for dir in up down; do
    before=$(cpu_seconds "$pid")
    iperf_run "$dir" >"$state/run" &
    local iperf=$!
    if [ -n "${3:-}" ]; then
      perf record -q -g -p "$pid" -o "$profile_dir/$3-$dir.data" -- sleep "$((duration - 1))" >/dev/null 2>&1 &
      perf=$!
    fi
    if [ -n "${2:-}" ]; then
      while kill -0 "$iperf" 2>/dev/null; do "$2"; sleep 2; done
    fi
    wait "$iperf"
    after=$(cpu_seconds "$pid")
    [ -z "$perf" ] || { wait "$perf" || true; perf=; }
    read -r mbits bytes <"$state/run"
    out="$out $mbits $(python3 -c "print(round($after - $before, 2))") $bytes"
  done
  echo "$out"
}

source "$root/scripts/console-wait.sh"

# One turn of the extension: prints "<Mbit/s> <cpu seconds>".
extension_turn() {
  rm -f "$state/input" "$state/output"
  mkfifo "$state/input"
  ip netns exec "$cli" env HALVO_BUNDLE="$build/App" HALVO_TUNNEL_SERVICE_SOCKET="$service_socket" \
      XDG_CONFIG_HOME="$state/config" \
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
  local extension result
  # This run's own tunnel service: other builds' may run at the same time.
  extension=$service_pid
  atlas_id=10
  local profile=
  [ -n "$profile_dir" ] && [ "$round" -eq 1 ] && profile=extension
  result=$(measure_both "$extension" read_atlas $profile)
  echo '{"id": 3, "call": "HalvoVpnMacNative.disconnect", "args": []}' >&5
  await_output '"id":3,' 30
  echo '{"ui": "quit"}' >&5
  exec 5>&-
  wait "$console_pid" 2>/dev/null || true
  console_pid=
  echo "$result"
}

# Reads the atlas through the console (renewing the tap's recording lease).
read_atlas() {
  echo "{\"id\": $atlas_id, \"call\": \"HalvoDesktop.invoke\", \"args\": [\"readAtlasTraffic\", \"{\\\"source\\\":\\\"vpn\\\"}\"]}" >&5
  atlas_id=$((atlas_id + 1))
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
  local pid result
  pid=$(cat "$state/openvpn.pid")
  result=$(measure_both "$pid")
  kill "$pid"
  for i in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  rm -f "$state/openvpn.pid"
  echo "$result"
}

echo "turn        up Mbit/s  CPU s  CPU s/GB   down Mbit/s  CPU s  CPU s/GB   (${duration} s each)"
results=()
for ((i = 1; i <= runs; i++)); do
  round=$i
  # Who goes first changes every round, so a drifting host favours neither.
  if ((i % 2)); then order="extension openvpn"; else order="openvpn extension"; fi
  for who in $order; do
    read -r up_mbits up_cpu up_bytes down_mbits down_cpu down_bytes < <("${who}_turn")
    printf '%-10s %10s %6s %9s %13s %6s %9s\n' "$who" "$up_mbits" "$up_cpu" \
      "$(python3 -c "print(round($up_cpu / ($up_bytes / 1e9), 2))")" "$down_mbits" "$down_cpu" \
      "$(python3 -c "print(round($down_cpu / ($down_bytes / 1e9), 2))")"
    results+=("$i $who $up_mbits $up_cpu $up_bytes $down_mbits $down_cpu $down_bytes")
  done
done

printf '%s\n' "${results[@]}" | python3 -c '
import statistics, sys
rows = [line.split() for line in sys.stdin if line.strip()]
def turns(who):
    return {int(r[0]): [float(x) for x in r[2:]] for r in rows if r[1] == who}
ext, ovpn = turns("extension"), turns("openvpn")
rounds = sorted(set(ext) & set(ovpn))
for name, base in (("up", 0), ("down", 3)):
    mbits = lambda t: t[base]
    per_gb = lambda t: t[base + 1] / (t[base + 2] / 1e9)
    print(f"{name}: median throughput extension {statistics.median(mbits(ext[r]) for r in rounds):.1f} Mbit/s, "
          f"openvpn {statistics.median(mbits(ovpn[r]) for r in rounds):.1f} Mbit/s; "
          f"median CPU per GB extension {statistics.median(per_gb(ext[r]) for r in rounds):.2f} s, "
          f"openvpn {statistics.median(per_gb(ovpn[r]) for r in rounds):.2f} s")
    print(f"{name}: median ratios extension/openvpn (per round): "
          f"throughput {statistics.median(mbits(ext[r]) / mbits(ovpn[r]) for r in rounds):.3f}, "
          f"CPU per GB {statistics.median(per_gb(ext[r]) / per_gb(ovpn[r]) for r in rounds):.3f}")'
