#!/usr/bin/env python3
"""The far end of a connecting "TCPIP" (new model) or "TCP" link, written
from the wire rules alone, that sends link data of the caller's choosing.

usage: qvrawlink_peer.py tcpip|tcp HEX

Listens on 127.0.0.1 and prints its port on one line, then serves one
connecting link: the device's own preamble, the link handshake (the link's
greeting, level and lines answered with copies of themselves), then the bytes
HEX as link data, untouched. It then holds the connections open, taking (and
over "TCP" acknowledging) whatever the link sends, until the link closes them
or 20 s have passed. Exits non-zero with the reason on standard error when
the link deviates.
"""
import socket
import struct
import sys

# The shared module is imported from the source tree, which a run leaves untouched.
sys.dont_write_bytecode = True
from qvpeerbytes import GREETING, Windowed, fail, link_handshake, read_exactly  # noqa: E402

socket.setdefaulttimeout(20)

KEPT = []  # message connections, open for as long as the peer runs
WINDOW = 972  # data bytes of one "TCP" window


class Plain:
    """A "TCPIP" data connection: the link's bytes as they stand."""

    def __init__(self, conn):
        self.conn = conn

    def read(self, count):
        return read_exactly(self.conn, count)

    def write(self, data):
        self.conn.sendall(data)

    def hold(self):
        while self.conn.recv(4096):
            pass


def listener():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(2)
    return s


def tcpip_device(listening):
    data, _ = listening.accept()
    KEPT.append(listening.accept()[0])
    header = struct.pack("=4i", 3, 0, 0, 0)
    data.sendall(header)
    if read_exactly(data, 16) != header:
        fail("device header")
    return Plain(data)


def read_word(conn, ends):
    word = b""
    while True:
        b = read_exactly(conn, 1)
        if b in ends:
            return word
        word += b
        if len(word) > 64:
            fail("word too long")


def tcp_device(listening):
    data, _ = listening.accept()
    if read_word(data, (b",", b"Y")) != b"need_msg_port":
        fail("side channel")
    messages = listener()
    data.sendall(b"msg_port=%dY" % messages.getsockname()[1])
    KEPT.append(messages.accept()[0])
    if read_word(data, (b" ",)) != b"ang":
        fail("role word")
    data.sendall(b"in ")
    return Windowed(data, b"C", b"P", WINDOW)


def main():
    device, payload = sys.argv[1], bytes.fromhex(sys.argv[2])
    listening = listener()
    print(listening.getsockname()[1], flush=True)
    stream = tcpip_device(listening) if device == "tcpip" else tcp_device(listening)
    link_handshake(stream)
    stream.write(payload)
    try:
        stream.hold()
    except socket.timeout:
        pass


if __name__ == "__main__":
    main()
