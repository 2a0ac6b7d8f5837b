#!/usr/bin/env bash
# The tunnel service under a real systemd (root only; not part of the test
# command; needs the network to fetch Debian packages the first time).
#
#   scripts/check-under-systemd.sh [<build-dir>]      default: build/asan
#
# Boots a minimal Debian tree (mmdebstrap, kept in /var/tmp/halvo-systemd-check
# for the next run) with systemd as PID 1 in systemd-nspawn, joined to the
# client namespace of scripts/openvpn-test-server.sh with CAP_NET_ADMIN and
# /dev/net/tun, and inside it:
#   - installs the service by hand with the build's installer, as pkexec
#     would run it for a person (PKEXEC_UID);
#   - connects as that person from a process whose groups predate the
#     install (no new login), checks the tunnel's device, routes and
#     resolver file;
#   - kills the service (SIGKILL), checks that systemd restarts it and that
#     it put the resolver file and the routes back;
#   - connects again through the restarted service;
#   - reads the service's journal;
#   - uninstalls and compares the machine's files with those before.
# Prints one line per step; exits non-zero at the first step that fails.
#
# On these machines systemd enforces DevicePolicy= only with unified
# cgroups, CAP_BPF and SYSTEMD_SECCOMP=0; mmdebstrap and systemd-container
# are installed here when missing (without recommends, so libnss-mymachines
# stays out of /etc/nsswitch.conf; a copy made before is put back anyway).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build/asan}" && pwd)
cache=/var/tmp/halvo-systemd-check
tree=$cache/tree
work=$(mktemp -d /tmp/halvo-systemd-check.XXXXXX)
tag=sd$$
tag=${tag:0:10}
identifier=com.halvovpn.HalvoVPNMac.Tunnel
extension=$build/App/Contents/Library/SystemExtensions/$identifier.systemextension
person=halvo-person
nspawn_pid=
leader=

step() { printf 'check-under-systemd: %s\n' "$*"; }
fail() { step "FAILED: $*"; exit 1; }

[ "$(id -u)" = 0 ] || fail "run as root"
[ -x "$extension/HalvoVpnSystemTunnel" ] || fail "no built tunnel at $extension (build the target HalvoVPNBundle)"

cleanup() {
  set +e
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    kill -TERM "$nspawn_pid"
    for _ in $(seq 50); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.2; done
    kill -KILL "$nspawn_pid" 2>/dev/null
  fi
  "$here/scripts/openvpn-test-server.sh" down "$work/server" >/dev/null 2>&1
  [ -f "$work/nsswitch.conf" ] && ! cmp -s "$work/nsswitch.conf" /etc/nsswitch.conf && cp "$work/nsswitch.conf" /etc/nsswitch.conf
  rm -rf "$work"
}
trap cleanup EXIT
cp /etc/nsswitch.conf "$work/nsswitch.conf"

# ---- tools and the tree --------------------------------------------------------
if ! command -v mmdebstrap >/dev/null || ! command -v systemd-nspawn >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends mmdebstrap systemd-container >/dev/null
fi
if dpkg -s libnss-mymachines >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive apt-get purge -y libnss-mymachines >/dev/null
fi
step "tools: mmdebstrap $(mmdebstrap --version | awk '{print $2}'), $(systemd-nspawn --version | head -1)"

# The packages of the libraries the two programs load.
packages=systemd,systemd-sysv,dbus,iproute2,python3-minimal,passwd,procps
for lib in $(ldd "$extension/HalvoVpnSystemTunnel" "$extension/Service/halvo-tunnel-install" |
             awk '/=> \//{print $3}' | sort -u); do
  pkg=$(dpkg -S "$(readlink -f "$lib")" 2>/dev/null | head -1 | cut -d: -f1) ||
    pkg=$(dpkg -S "$lib" 2>/dev/null | head -1 | cut -d: -f1) || true
  [ -n "$pkg" ] && packages="$packages,$pkg"
done
packages=$(echo "$packages" | tr ',' '\n' | sort -u | paste -sd, -)
# A tree of an earlier run is kept when it holds every package.
if [ ! -x "$tree/lib/systemd/systemd" ] ||
   ! chroot "$tree" dpkg-query -W $(echo "$packages" | tr ',' ' ') >/dev/null 2>&1; then
  rm -rf "$tree"
  mkdir -p "$cache"
  mmdebstrap --quiet --variant=minbase --include="$packages" bookworm "$tree" http://deb.debian.org/debian >/dev/null
fi
step "tree: $tree (bookworm minbase with $(echo "$packages" | tr ',' '\n' | wc -l) packages)"

# ---- the server and the container ------------------------------------------------
"$here/scripts/openvpn-test-server.sh" up "$work/server" "$tag" >/dev/null
client_ns=$(cat "$work/server/client-ns")
step "test server: up, client namespace $client_ns"

# A fresh copy of the machine's state for this run.
rm -rf "$tree/var/lib/halvovpn" "$tree/usr/local/lib/halvovpn"
rm -f "$tree/etc/systemd/system/halvovpn-tunnel."* "$tree/etc/systemd/system/sockets.target.wants/halvovpn-tunnel.socket"
printf 'nameserver 192.168.255.1\n' > "$tree/etc/resolv.conf"
chroot "$tree" id "$person" >/dev/null 2>&1 || chroot "$tree" useradd --create-home --user-group "$person"
chroot "$tree" gpasswd -d "$person" halvovpn >/dev/null 2>&1 || true
install -m 0600 -o "$(chroot "$tree" id -u "$person")" "$work/server/client.ovpn" "$tree/home/$person/client.ovpn"
mkdir -p "$tree/opt/halvo-build"
cp "$here/scripts/check-under-systemd-client.py" "$tree/opt/halvo-client.py"

SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 SYSTEMD_SECCOMP=0 systemd-nspawn -q -D "$tree" -b --register=no --keep-unit \
  --network-namespace-path="/run/netns/$client_ns" --capability=CAP_NET_ADMIN,CAP_BPF --bind=/dev/net/tun \
  --bind-ro="$build:/opt/halvo-build" --resolv-conf=off --console=read-only >"$work/nspawn.log" 2>&1 &
nspawn_pid=$!
for _ in $(seq 100); do
  for child in $(pgrep -P "$nspawn_pid" || true) $(pgrep -P "$(pgrep -P "$nspawn_pid" | head -1)" 2>/dev/null || true); do
    if [ "$(cat "/proc/$child/comm" 2>/dev/null)" = systemd ]; then leader=$child; break 2; fi
  done
  sleep 0.2
done
[ -n "$leader" ] || { cat "$work/nspawn.log"; fail "the container did not boot"; }
inside() { nsenter -t "$leader" -m -u -i -n -p -C -r -w "$@"; }
state=
for _ in $(seq 100); do
  state=$(inside systemctl is-system-running 2>/dev/null || true)
  case "$state" in running|degraded) break ;; esac
  sleep 0.2
done
step "container: systemd $(inside systemctl --version | head -1 | awk '{print $2}') as PID 1 ($state)"

snapshot() {
  inside sh -c 'find /etc /usr/local /var/lib /usr/share/polkit-1 -xdev \( -path /etc/ld.so.cache -o -path /var/lib/systemd \) -prune -o -print 2>/dev/null | sort; if getent group halvovpn >/dev/null; then echo "group halvovpn"; fi'
}
machine() {
  inside sh -c 'ip -o link show | cut -d: -f2; ip -4 route show table all | grep -v "^local\|^broadcast"; cat /etc/resolv.conf; true'
}
snapshot > "$work/files.before"
machine > "$work/machine.before"

# ---- install, as pkexec would run the installer for the person ---------------------
uid=$(inside id -u "$person")
gid=$(inside id -g "$person")
bundle=/opt/halvo-build/App/Contents/Library/SystemExtensions/$identifier.systemextension
said=$(inside env PKEXEC_UID="$uid" "$bundle/Service/halvo-tunnel-install" --root / --bundle "$bundle" 2>&1) ||
  fail "install: $said"
step "install: $said"
inside systemctl is-active --quiet halvovpn-tunnel.socket || fail "the socket unit is not active"
step "socket: $(inside stat -c '%U:%G %a' /run/halvovpn-tunnel.sock) /run/halvovpn-tunnel.sock"

# ---- connect as the person, with the groups of a session from before ------------
client() {
  inside setpriv --reuid="$uid" --regid="$gid" --clear-groups \
    python3 /opt/halvo-client.py /run/halvovpn-tunnel.sock "/home/$person/client.ovpn" "$@"
}
client --hold > "$work/client1.log" 2>&1 &
client1=$!
for _ in $(seq 300); do grep -q '^connected' "$work/client1.log" 2>/dev/null && break; kill -0 $client1 2>/dev/null || break; sleep 0.2; done
grep -q '^connected' "$work/client1.log" || { cat "$work/client1.log"; fail "the person could not connect"; }
step "connect: $(head -1 "$work/client1.log") (groups of the session: $(inside setpriv --reuid="$uid" --regid="$gid" --clear-groups id -G))"
inside ip -o link show | grep -q utun || fail "no tunnel device"
inside grep -q 192.0.2.53 /etc/resolv.conf || fail "the pushed name server is not in /etc/resolv.conf"
step "tunnel: $(inside ip -o link show | grep utun | cut -d: -f2 | tr -d ' '), resolver $(inside grep -m1 nameserver /etc/resolv.conf), $(inside ip -4 route show | grep -c utun) routes through it"

# ---- the sandbox, as the running service sees it ---------------------------------------
main=$(inside systemctl show -p MainPID --value halvovpn-tunnel.service)
for folder in /run /run/systemd /usr/local/lib/halvovpn; do
  if inside nsenter -t "$main" -m sh -c "touch $folder/.halvo-probe" 2>/dev/null; then
    inside rm -f "$folder/.halvo-probe"
    fail "$folder is writable to the service"
  fi
done
inside nsenter -t "$main" -m sh -c 'touch /etc/.halvo-probe && rm /etc/.halvo-probe' ||
  fail "/etc is not writable to the service (its resolver file)"
step "sandbox: /run, /run/systemd and the program read-only to the service, /etc writable"

# ---- someone outside the group ---------------------------------------------------------
refused=$(inside setpriv --reuid=65534 --regid=65534 --clear-groups \
          python3 /opt/halvo-client.py /run/halvovpn-tunnel.sock /dev/null --once 2>&1 || true)
case "$refused" in refused*) ;; *) fail "a user outside the group was not refused: $refused" ;; esac
step "outsider: $refused"

# ---- kill the service ----------------------------------------------------------------
old=$(inside systemctl show -p MainPID --value halvovpn-tunnel.service)
inside systemctl kill -s SIGKILL halvovpn-tunnel.service
wait $client1 || true
restarted=
for _ in $(seq 100); do
  new=$(inside systemctl show -p MainPID --value halvovpn-tunnel.service)
  if [ "$new" != 0 ] && [ "$new" != "$old" ] && inside systemctl is-active --quiet halvovpn-tunnel.service; then restarted=$new; break; fi
  sleep 0.1
done
[ -n "$restarted" ] || fail "systemd did not restart the service"
step "kill: pid $old killed, systemd restarted the service as pid $restarted ($(inside systemctl show -p NRestarts --value halvovpn-tunnel.service) restart)"
machine > "$work/machine.after-kill"
if ! diff -u "$work/machine.before" "$work/machine.after-kill" > "$work/machine.diff"; then
  cat "$work/machine.diff"
  fail "the restarted service did not put the resolver file and routes back"
fi
step "recovery: resolver file and routes as before the tunnel"

# ---- connect again through the restarted service --------------------------------------
client --once > "$work/client2.log" 2>&1 || { cat "$work/client2.log"; fail "the second connect failed"; }
step "connect again: $(head -1 "$work/client2.log")"

# ---- the journal -----------------------------------------------------------------------
inside journalctl -b -u halvovpn-tunnel.service --no-pager -o cat > "$work/journal.txt" || true
grep -q 'starting a tunnel for uid' "$work/journal.txt" || { cat "$work/journal.txt"; fail "the journal does not name the tunnel's owner"; }
grep -q 'refused a connection of uid 65534' "$work/journal.txt" || { cat "$work/journal.txt"; fail "the journal does not tell the refused peer"; }
step "journal: $(grep -c HalvoVpnSystemTunnel "$work/journal.txt") lines of the service's own, among them:"
grep 'HalvoVpnSystemTunnel' "$work/journal.txt" | sed 's/^/check-under-systemd:   /'

# ---- exposure, uninstall ------------------------------------------------------------------
exposure=$(inside systemd-analyze security halvovpn-tunnel.service --no-pager 2>/dev/null | tail -1 | sed 's/.*: //')
step "exposure: $exposure"
said=$(inside "$bundle/Service/halvo-tunnel-install" --root / --uninstall 2>&1) || fail "uninstall: $said"
step "uninstall: $said"
snapshot | grep -v "^group halvovpn$" > "$work/files.after"
grep -v "^group halvovpn$" "$work/files.before" > "$work/files.before.cmp"
if ! diff -u "$work/files.before.cmp" "$work/files.after" > "$work/files.diff"; then
  cat "$work/files.diff"
  fail "the uninstall left files behind or took some away"
fi
step "compare: the machine's files as before the install (the group halvovpn stays, by design)"
step "passed"
