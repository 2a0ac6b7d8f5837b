#!/usr/bin/env bash
# A test OpenVPN server in a network namespace of its own, for the
# end-to-end test and the run command (root only; nothing leaves the two
# namespaces it makes).
#
#   openvpn-test-server.sh up <state-dir> [<tag>] [second-address]
#   openvpn-test-server.sh down <state-dir>
#   openvpn-test-server.sh server-stop <state-dir>    ends the openvpn server only
#   openvpn-test-server.sh server-start <state-dir>   starts it again
#
# `up` makes the namespaces halvo-<tag>-srv and halvo-<tag>-cli joined by a
# veth pair (server 198.51.100.1/24, client 198.51.100.2/24), a PKI made
# with the openssl command, and Debian's openvpn as a daemon in the server
# namespace (topology subnet, tunnel network 10.89.0.0/24) that pushes
#   route 203.0.113.0 255.255.255.0, dhcp-option DNS 192.0.2.53,
#   redirect-gateway def1, keepalive 1 3.
# Its tun device has no IPv6, so it sends nothing of the kernel's own (router
# solicitations) to the clients.
# A responder in the server namespace answers for 203.0.113.10 and for the
# public address 81.2.69.160, which the bundled country data locates (UDP
# echo on port 7, TCP on 80 and 443 with one line; both exist only inside
# the server namespace, so no packet to them leaves it), and for DNS on
# 192.0.2.53 (every A question gets 203.0.113.10). The client namespace has no route out but
# the veth; /etc/netns/halvo-<tag>-cli/resolv.conf is made for it, so a
# program run there with `ip netns exec` changes that file and not the
# machine's.
#
# With `second-address` the server answers on every address of its
# namespace (multihome) and also has 192.0.2.1 and 192.0.2.2, reached from
# the client namespace through its default route via 198.51.100.1, so that
# the tunnel's redirected default covers them; client-remotes.ovpn lists
#   remote 192.0.2.1 1195 (nothing listens: dead), remote 192.0.2.1 1194,
#   remote 192.0.2.2 1194.
# Taking 192.0.2.1 away (`ip -n <server-ns> addr del 192.0.2.1/32 dev lo`)
# makes a connected client move on to 192.0.2.2.
#
# The state folder then holds, among the PKI and logs:
#   client.ovpn   the client profile (inline <ca>, <cert>, <key>, <tls-crypt>)
#   client-ns     the client namespace's name     server-ns   the server's
#   tag           the tag                         server.log  the server's log
#
# `down` kills what `up` started, deletes both namespaces and the netns
# folder and removes the state folder; it is safe to run more than once and
# after a failed `up`. The tag (default: made from the process id; letters
# and digits, at most 10) keeps parallel runs apart.
set -euo pipefail

usage() {
  echo "usage: $0 up <state-dir> [<tag>] [second-address] | down <state-dir> | server-stop <state-dir> | server-start <state-dir>" >&2
  exit 2
}

[ $# -ge 2 ] || usage
command=$1
state=$2

server_address=198.51.100.1
client_address=198.51.100.2
tunnel_network=10.89.0.0
far_address=203.0.113.10
located_address=81.2.69.160
dns_address=192.0.2.53
second_addresses="192.0.2.1 192.0.2.2"

say() { echo "openvpn-test-server: $*" >&2; }

names() {
  tag=$(cat "$state/tag")
  srv=halvo-$tag-srv
  cli=halvo-$tag-cli
}

# The pid in a file, when that process still runs.
running_pid() {
  local pid
  [ -f "$1" ] || return 1
  pid=$(cat "$1" 2>/dev/null) || return 1
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && echo "$pid"
}

stop_pid_file() {
  local pid i
  if pid=$(running_pid "$1"); then
    kill "$pid" 2>/dev/null || true
    for i in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -f "$1"
}

start_server() {
  names
  rm -f "$state/server.log" "$state/server.pid"
  ip netns exec "$srv" openvpn --config "$state/server.conf" --daemon halvo-test-server \
    --writepid "$state/server.pid" --log "$state/server.log"
  local i
  for i in $(seq 200); do
    if grep -q "Initialization Sequence Completed" "$state/server.log" 2>/dev/null; then
      return 0
    fi
    sleep 0.05
  done
  say "the openvpn server did not start; its log:"
  cat "$state/server.log" >&2 2>/dev/null || true
  return 1
}

make_pki() {
  local d=$state/pki n cn
  mkdir -p "$d"
  cat >"$d/ext.cnf" <<'EOF'
[srv]
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
[cli]
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=clientAuth
EOF
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$d/ca.key" -out "$d/ca.crt" \
    -days 2 -subj /CN=halvo-test-ca -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
  for n in srv cli; do
    cn=halvo-test-client
    [ "$n" = srv ] && cn=halvo-test-server
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$d/$n.key" -out "$d/$n.csr" \
      -subj "/CN=$cn" 2>/dev/null
    openssl x509 -req -in "$d/$n.csr" -CA "$d/ca.crt" -CAkey "$d/ca.key" -CAcreateserial -out "$d/$n.crt" \
      -days 2 -extfile "$d/ext.cnf" -extensions "$n" 2>/dev/null
  done
  openvpn --genkey secret "$d/tc.key"
  chmod 600 "$d"/*.key
}

# UDP echo and TCP lines for the far address, DNS answers for the pushed
# DNS server. Runs until killed.
responder_program() {
  cat <<'EOF'
import selectors, socket, struct, sys
far, dns, located = sys.argv[1], sys.argv[2], sys.argv[3]
sel = selectors.DefaultSelector()
def udp(addr, port, kind):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((addr, port))
    sel.register(s, selectors.EVENT_READ, kind)
def tcp(addr, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((addr, port))
    s.listen(16)
    sel.register(s, selectors.EVENT_READ, "tcp")
def dns_answer(query):
    if len(query) < 12:
        return None
    ident, flags, qd = struct.unpack("!HHH", query[:6])
    end = 12
    while end < len(query) and query[end] != 0:
        end += query[end] + 1
    end += 5
    if qd != 1 or end > len(query):
        return None
    question = query[12:end]
    qtype = struct.unpack("!H", question[-4:-2])[0]
    answers = b""
    count = 0
    if qtype == 1:
        answers = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 60, 4) + socket.inet_aton(far)
        count = 1
    header = struct.pack("!HHHHHH", ident, 0x8180 | (flags & 0x0100), 1, count, 0, 0)
    return header + question + answers
for address in (far, located):
    udp(address, 7, "echo")
    tcp(address, 80)
    tcp(address, 443)
udp(dns, 53, "dns")
sys.stdout.write("ready\n")
sys.stdout.flush()
while True:
    for key, _ in sel.select():
        s = key.fileobj
        try:
            if key.data == "echo":
                data, peer = s.recvfrom(65535)
                s.sendto(data, peer)
            elif key.data == "dns":
                data, peer = s.recvfrom(65535)
                answer = dns_answer(data)
                if answer:
                    s.sendto(answer, peer)
            else:
                c, _ = s.accept()
                c.settimeout(2)
                try:
                    c.sendall(b"halvo-test-responder\n")
                finally:
                    c.close()
        except OSError:
            pass
EOF
}

up() {
  command -v openvpn >/dev/null && command -v openssl >/dev/null && command -v ip >/dev/null ||
    { say "needs openvpn, openssl and ip"; return 1; }
  command -v python3 >/dev/null || { say "needs python3"; return 1; }
  local wanted_tag=${1:-$$} second=${2:-}
  if [ -n "$second" ] && [ "$second" != second-address ]; then
    say "the last argument of up can only be second-address"
    return 2
  fi
  if ! [[ $wanted_tag =~ ^[a-z0-9]{1,10}$ ]]; then
    say "a tag is 1 to 10 lower-case letters or digits"
    return 2
  fi
  mkdir -p "$state"
  state=$(cd "$state" && pwd)
  chmod 700 "$state"
  echo "$wanted_tag" >"$state/tag"
  names
  echo "$srv" >"$state/server-ns"
  echo "$cli" >"$state/client-ns"

  make_pki

  ip netns add "$srv"
  ip netns add "$cli"
  ip -n "$srv" link set lo up
  ip -n "$cli" link set lo up
  ip -n "$srv" link add "hvs$tag" type veth peer name "hvc$tag" netns "$cli"
  ip -n "$srv" addr add "$server_address/24" dev "hvs$tag"
  ip -n "$cli" addr add "$client_address/24" dev "hvc$tag"
  ip -n "$srv" link set "hvs$tag" up
  ip -n "$cli" link set "hvc$tag" up
  ip -n "$srv" addr add "$far_address/32" dev lo
  ip -n "$srv" addr add "$dns_address/32" dev lo
  ip -n "$srv" addr add "$located_address/32" dev lo
  local a listen="local $server_address"
  if [ -n "$second" ]; then
    for a in $second_addresses; do ip -n "$srv" addr add "$a/32" dev lo; done
    ip -n "$cli" route add default via "$server_address"
    listen=multihome
  fi

  # The server's tunnel carries IPv4 only. Its tun device, made by openvpn
  # after this, would solicit routers over IPv6 from the moment it is up, and
  # openvpn hands such multicast to every client: a test that counts what
  # crosses the tunnel would see packets it never sent. The devices made
  # above keep their IPv6.
  if [ -e /proc/sys/net/ipv6/conf/default/disable_ipv6 ]; then
    ip netns exec "$srv" sh -c 'echo 1 >/proc/sys/net/ipv6/conf/default/disable_ipv6'
  fi

  mkdir -p "/etc/netns/$cli"
  printf '# the client namespace of the HalvoVPN test server\nnameserver %s\n' "$server_address" \
    >"/etc/netns/$cli/resolv.conf"

  local d=$state/pki
  cat >"$state/server.conf" <<EOF
dev tun
proto udp
$listen
port 1194
server $tunnel_network 255.255.255.0
topology subnet
ca $d/ca.crt
cert $d/srv.crt
key $d/srv.key
dh none
tls-crypt $d/tc.key
push "route 203.0.113.0 255.255.255.0"
push "dhcp-option DNS $dns_address"
push "redirect-gateway def1"
keepalive 1 3
verb 3
EOF

  {
    printf 'client\ndev tun\nproto udp\nremote %s 1194\nnobind\nremote-cert-tls server\n' "$server_address"
    printf 'verify-x509-name halvo-test-server name\nconnect-retry 1 2\n'
    printf '<ca>\n%s\n</ca>\n' "$(cat "$d/ca.crt")"
    printf '<cert>\n%s\n</cert>\n' "$(cat "$d/cli.crt")"
    printf '<key>\n%s\n</key>\n' "$(cat "$d/cli.key")"
    printf '<tls-crypt>\n%s\n</tls-crypt>\n' "$(cat "$d/tc.key")"
  } >"$state/client.ovpn"
  chmod 600 "$state/client.ovpn"
  if [ -n "$second" ]; then
    {
      printf 'remote 192.0.2.1 1195\nremote 192.0.2.1 1194\nremote 192.0.2.2 1194\n'
      grep -v '^remote ' "$state/client.ovpn"
    } >"$state/client-remotes.ovpn"
    chmod 600 "$state/client-remotes.ovpn"
  fi

  responder_program >"$state/responder.py"
  ip netns exec "$srv" python3 "$state/responder.py" "$far_address" "$dns_address" "$located_address" \
    </dev/null >"$state/responder.log" 2>&1 &
  echo $! >"$state/responder.pid"
  local i
  for i in $(seq 100); do
    grep -q ready "$state/responder.log" 2>/dev/null && break
    running_pid "$state/responder.pid" >/dev/null || { say "the responder failed:"; cat "$state/responder.log" >&2; return 1; }
    sleep 0.05
  done

  start_server
  say "server up: client namespace $cli, profile $state/client.ovpn"
}

down() {
  [ -d "$state" ] || return 0
  if [ -f "$state/tag" ]; then
    names
    stop_pid_file "$state/server.pid"
    stop_pid_file "$state/responder.pid"
    ip netns del "$srv" 2>/dev/null || true
    ip netns del "$cli" 2>/dev/null || true
    rm -rf "/etc/netns/$cli"
    rmdir /etc/netns 2>/dev/null || true
  fi
  rm -rf "$state"
}

case $command in
  up)
    [ $# -le 4 ] || usage
    # A failed step ends the script (set -e); what was made goes with it.
    trap 'status=$?; [ "$status" -eq 0 ] || down; exit "$status"' EXIT
    up "${3:-}" "${4:-}"
    ;;
  down) down ;;
  server-stop) names; stop_pid_file "$state/server.pid" ;;
  server-start) start_server ;;
  *) usage ;;
esac
