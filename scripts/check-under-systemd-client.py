#!/usr/bin/env python3
# The application's side of the tunnel service's socket, for
# scripts/check-under-systemd.sh: greeting, start with a profile, and then
# either hold the tunnel until the connection ends (--hold) or stop it again
# (--once). Prints "connected (...)" once the start is done. Frames: a
# 4-byte big-endian length, then a type byte and the fields
# (Platform/NetworkExtension/ExtensionMessages.h).
import socket
import struct
import sys


def frame(body):
    return struct.pack(">I", len(body)) + body


def text(value):
    data = value.encode()
    return struct.pack(">I", len(data)) + data


def read_exactly(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise EOFError("the service closed the connection")
        data += chunk
    return data


def read_frame(sock):
    (length,) = struct.unpack(">I", read_exactly(sock, 4))
    return read_exactly(sock, length)


def read_text(body, at):
    (length,) = struct.unpack(">I", body[at:at + 4])
    return body[at + 4:at + 4 + length].decode(errors="replace"), at + 4 + length


def error_of(body, at):
    if body[at] == 0:
        return None
    domain, at = read_text(body, at + 1)
    (code,) = struct.unpack(">q", body[at:at + 8])
    description, _ = read_text(body, at + 8)
    return f"{domain} {code}: {description}"


def main():
    path, profile_path, mode = sys.argv[1], sys.argv[2], sys.argv[3]
    with open(profile_path) as f:
        profile = f.read()
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(60)
    sock.connect(path)
    greeting = read_frame(sock)
    if greeting[0] != 0x87:
        print("no greeting")
        return 1
    reason, at = read_text(greeting, 2)
    message, _ = read_text(greeting, at)
    if greeting[1] != 1:
        print(f"refused ({reason}): {message}")
        return 1
    options = struct.pack(">I", 2) + text("ovpn") + b"\x00" + text(profile) + text("serverId") + b"\x00" + text("check")
    sock.sendall(frame(b"\x01\x01" + options))
    while True:
        body = read_frame(sock)
        if body[0] == 0x81:
            error = error_of(body, 1)
            if error:
                print(f"start failed: {error}")
                return 1
            print(f"connected (admitted as {reason})")
            sys.stdout.flush()
            break
    if mode == "--hold":
        sock.settimeout(None)
        try:
            while True:
                read_frame(sock)
        except (EOFError, OSError):
            print("the connection ended")
        return 0
    sock.sendall(frame(b"\x02" + struct.pack(">i", 1)))
    while read_frame(sock)[0] != 0x82:
        pass
    print("stopped")
    return 0


if __name__ == "__main__":
    sys.exit(main())
