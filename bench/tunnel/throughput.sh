#!/usr/bin/env bash
# Throughput and CPU cost through a real tunnel (root only; skips otherwise).
#
#   bench/tunnel/throughput.sh [--cores SERVER,TUNNEL,TRAFFIC]
#
# scripts/openvpn-test-server.sh brings up the test OpenVPN server in a
# network namespace, with an iperf3 server behind the tunnel on
# 203.0.113.10. In the client namespace the same profile then carries
# iperf3 traffic, taking turns:
#   extension  HalvoVPNMac (console) connects through its extension (the
#              tunnel service): the OpenVPN 3 core, the packet flow of its
#              own TUN device and the atlas tap, with the atlas read (its
#              recording lease renewed) every 2 s while iperf3 runs;
#   openvpn    Debian's openvpn client alone with the same profile (the same
#              negotiated data cipher) on its own TUN device.
# Cases, each up (client to server) and down (-R): tcp (one stream), tcp4
# (four parallel streams) and udp (one stream at an offered 2 Gbit/s; the
# received rate counts). Each run reports the received throughput, the CPU
# time of the tunnel process (the extension's service, or openvpn; whole
# process, every thread) and its CPU time per GB carried, and the CPU share
# of the test server's openvpn over the run: near 100 % the server, not the
# client, limits the throughput, and the run is marked so.
#
# --cores pins the test server (openvpn and iperf3 server), the tunnel
# process (and the application) and the traffic generator (iperf3 client)
# to the given cores, one each; without it nothing is pinned. Every round is
# printed; the end gives, per case and direction, min/median/max of each
# side and of the per-round ratios extension/openvpn of throughput and of
# CPU per GB (goal: CPU per GB at most 1.0).
#
# Build first: cmake --preset default && cmake --build --preset default
# (the bundle in build/default/App). RUNS (default 3) rounds, DURATION
# (default 10) seconds per run; CASES (default "tcp tcp4 udp") chooses
# cases; HALVO_BUILD_DIR chooses another build folder. PROFILE_DIR=<folder>
# records the extension with `perf record -g` during its tcp runs of the
# first round (extension-tcp-up.data, extension-tcp-down.data; that
# round's CPU figures then include the recording).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=${HALVO_BUILD_DIR:-build/default}
case $build in /*) ;; *) build=$root/$build ;; esac
runs=${RUNS:-3}
duration=${DURATION:-10}
cases=${CASES:-tcp tcp4 udp}
cores=
if [ "${1:-}" = --cores ]; then
  cores=${2:?--cores needs SERVER,TUNNEL,TRAFFIC}
elif [ -n "${1:-}" ]; then
  echo "usage: $0 [--cores SERVER,TUNNEL,TRAFFIC]" >&2
  exit 2
fi
server_core= tunnel_core= traffic_core=
if [ -n "$cores" ]; then
  IFS=, read -r server_core tunnel_core traffic_core <<<"$cores"
  [ -n "$traffic_core" ] || { echo "--cores needs three cores: SERVER,TUNNEL,TRAFFIC" >&2; exit 2; }
fi
# Pins a process and all its threads to a core, when cores were given.
pin() { [ -z "$2" ] || taskset -a -p -c "$2" "$1" >/dev/null; }
on_core() { if [ -n "$1" ]; then shift; taskset -c "$traffic_core" "$@"; else shift; "$@"; fi; }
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
sleep 0.2
server_pid=$(cat "$server/server.pid")
pin "$server_pid" "$server_core"
pin "$(cat "$state/iperf.pid")" "$server_core"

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
# systemd-socket-activate execs the service in place: the pid is the service's.
pin "$service_pid" "$tunnel_core"

# CPU seconds (user + system) a process has used so far.
cpu_seconds() {
  python3 -c '
import os, sys
fields = open(f"/proc/{sys.argv[1]}/stat").read().rsplit(")", 1)[1].split()
print((int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK"))' "$1"
}

# One iperf3 run in the client namespace ($1: case, $2: "up" or "down"):
# prints the received throughput (Mbit/s) and the bytes received.
iperf_run() {
  local options=()
  case $1 in
    tcp) ;;
    tcp4) options=(-P 4) ;;
    udp) options=(-u -b 2G -l 1350) ;;
  esac
  [ "$2" = down ] && options+=(-R)
  on_core "$traffic_core" ip netns exec "$cli" iperf3 -c 203.0.113.10 -t "$duration" "${options[@]}" -J \
    >"$state/iperf-$1-$2.json"
  python3 -c '
import json, sys
end = json.load(open(sys.argv[1]))["end"]
r = end.get("sum_received") or end["sum"]
print(round(r["bits_per_second"] / 1e6, 1), int(r["bytes"]))' "$state/iperf-$1-$2.json"
}

# Every case in both directions with the tunnel process $1 measured: prints
# one line per run, "<case> <dir> <Mbit/s> <cpu seconds> <bytes> <server
# CPU share %>". $2, when given, is run every 2 s while iperf3 runs (the
# atlas reads); $3, when given, names the perf recordings of this turn.
measure_all() {
  local pid=$1 name dir before after server_before server_after mbits bytes perf=
  for name in $cases; do
    for dir in up down; do
      before=$(cpu_seconds "$pid")
      server_before=$(cpu_seconds "$server_pid")
      iperf_run "$name" "$dir" >"$state/run" &
      local iperf=$!
      if [ -n "${3:-}" ] && [ "$name" = tcp ]; then
        perf record -q -g -p "$pid" -o "$profile_dir/$3-$name-$dir.data" -- sleep "$((duration - 1))" >/dev/null 2>&1 &
        perf=$!
      fi
      if [ -n "${2:-}" ]; then
        while kill -0 "$iperf" 2>/dev/null; do "$2"; sleep 2; done
      fi
      wait "$iperf"
      after=$(cpu_seconds "$pid")
      server_after=$(cpu_seconds "$server_pid")
      [ -z "$perf" ] || { wait "$perf" || true; perf=; }
      read -r mbits bytes <"$state/run"
      echo "$name $dir $mbits $(python3 -c "print(round($after - $before, 2))") $bytes" \
        "$(python3 -c "print(round(100 * ($server_after - $server_before) / $duration))")"
    done
  done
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
  pin "$console_pid" "$tunnel_core"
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
  result=$(measure_all "$extension" read_atlas $profile)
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
  pin "$pid" "$tunnel_core"
  result=$(measure_all "$pid")
  kill "$pid"
  for i in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  rm -f "$state/openvpn.pid"
  echo "$result"
}

echo "round turn       case dir   Mbit/s  CPU s  CPU s/GB  server CPU   (${duration} s each${cores:+, cores server,tunnel,traffic $cores})"
: >"$state/results"
for ((i = 1; i <= runs; i++)); do
  round=$i
  # Who goes first changes every round, so a drifting host favours neither.
  if ((i % 2)); then order="extension openvpn"; else order="openvpn extension"; fi
  for who in $order; do
    "${who}_turn" >"$state/turn" || exit 1
    while read -r name dir mbits cpu bytes share; do
      printf '%5s %-10s %5s %-4s %8s %6s %9s %9s%%%s\n' "$i" "$who" "$name" "$dir" "$mbits" "$cpu" \
        "$(python3 -c "print(round($cpu / ($bytes / 1e9), 2) if $bytes else 'n/a')")" "$share" \
        "$([ "$share" -ge 90 ] && echo '  (server-bound)' || true)"
      echo "$i $who $name $dir $mbits $cpu $bytes $share" >>"$state/results"
    done <"$state/turn"
  done
done

python3 - "$state/results" "$cases" <<'PY'
import statistics, sys
rows = [line.split() for line in open(sys.argv[1]) if line.strip()]
def spread(values):
    values = sorted(values)
    return f"{values[0]:.2f} / {statistics.median(values):.2f} / {values[-1]:.2f}"
print("min / median / max over rounds; ratios are extension/openvpn per round")
for case in sys.argv[2].split():
    for direction in ("up", "down"):
        turns = {}
        for r in rows:
            if r[2] == case and r[3] == direction:
                turns.setdefault(r[1], {})[int(r[0])] = (float(r[4]), float(r[5]), int(r[6]), int(r[7]))
        ext, ovpn = turns.get("extension", {}), turns.get("openvpn", {})
        rounds = sorted(set(ext) & set(ovpn))
        if not rounds:
            continue
        per_gb = lambda t: t[1] / (t[2] / 1e9) if t[2] else float("nan")
        print(f"{case} {direction}: throughput Mbit/s extension {spread([ext[r][0] for r in rounds])}, "
              f"openvpn {spread([ovpn[r][0] for r in rounds])}; ratio {spread([ext[r][0] / ovpn[r][0] for r in rounds])}")
        print(f"{case} {direction}: CPU s per GB extension {spread([per_gb(ext[r]) for r in rounds])}, "
              f"openvpn {spread([per_gb(ovpn[r]) for r in rounds])}; ratio "
              f"{spread([per_gb(ext[r]) / per_gb(ovpn[r]) for r in rounds])}")
        bound = max(max(ext[r][3], ovpn[r][3]) for r in rounds)
        if bound >= 90:
            print(f"{case} {direction}: the test server used up to {bound} % of a core: it limits these runs")
PY
