"""What the hand-written far ends of stream links share: failing with a
reason, reading an exact number of bytes from a socket, and the window
framing of the "Pipes" and "TCP" devices."""
import os
import sys


# The reason of the last failure, for a peer that also reports it elsewhere.
last_failure = ""


def fail(why):
    global last_failure
    last_failure = why
    sys.stderr.write("peer: " + why + "\n")
    sys.exit(2)


def read_exactly(conn, count):
    got = b""
    while len(got) < count:
        part = conn.recv(count - len(got))
        if not part:
            fail("stream ended after %r, wanted %d bytes" % (got, count))
        got += part
    return got


class PipeEnds:
    """Two pipe descriptors with a socket's recv and sendall."""

    def __init__(self, rfd, wfd):
        self.rfd, self.wfd = rfd, wfd

    def recv(self, count):
        return os.read(self.rfd, count)

    def sendall(self, data):
        while data:
            data = data[os.write(self.wfd, data):]


class Windowed:
    """A windowed data stream: windows of at most `window` data bytes with
    backslashes doubled. Ours end with a backslash and `own` and the link
    acknowledges each with a backslash and own in lower case; the link's end
    with a backslash and `peer` and are acknowledged with peer in lower
    case; a backslash and byte 4 closes."""

    def __init__(self, conn, own, peer, window):
        self.conn, self.own, self.peer, self.window = conn, own, peer, window
        self.data = b""
        self.unacknowledged = 0
        self.acknowledged = 0  # of our windows, all along
        self.sent = 0  # our windows, all along
        self.in_window = False  # data of a window of the link's that has not ended
        self.closed = False

    def byte(self):
        b = self.conn.recv(1)
        if not b:
            self.closed = True
        return b

    def step(self):
        b = self.byte()
        if not b:
            return
        if b != b"\\":
            self.data += b
            self.in_window = True
            return
        c = self.byte()
        if c == b"\\":
            self.data += c
            self.in_window = True
        elif c == self.peer:
            self.in_window = False
            try:
                self.conn.sendall(b"\\" + self.peer.lower())
            except (BrokenPipeError, ConnectionResetError):
                pass  # a link that has gone needs no acknowledgement
        elif c == self.own.lower():
            self.unacknowledged -= 1
            self.acknowledged += 1
        elif c == b"\x04":
            self.closed = True

    def read(self, count):
        while len(self.data) < count:
            if self.closed:
                fail("stream ended after %r, wanted %d bytes" % (self.data, count))
            self.step()
        out, self.data = self.data[:count], self.data[count:]
        return out

    def send_window(self, data):
        """One window, whatever the link has acknowledged."""
        self.conn.sendall(data.replace(b"\\", b"\\\\") + b"\\" + self.own)
        self.unacknowledged += 1
        self.sent += 1

    def write(self, data):
        for at in range(0, len(data), self.window):
            # At most two windows wait for their acknowledgement.
            while self.unacknowledged >= 2 and not self.closed:
                self.step()
            self.send_window(data[at:at + self.window])

    def await_acknowledgements(self):
        while self.unacknowledged > 0 and not self.closed:
            self.step()
        if self.unacknowledged > 0:
            fail("the link closed with %d windows unacknowledged" % self.unacknowledged)

    def finish_window(self):
        """Until the link's window under way, if any, has ended (and is
        acknowledged)."""
        while self.in_window:
            if self.closed:
                fail("the link closed inside a window")
            self.step()

    def hold(self):
        while not self.closed:
            self.step()

    def close(self):
        self.conn.sendall(b"\\\x04")


GREETING = b"Quor vane"


def link_handshake(stream):
    """The link handshake: the greeting, and the link's level and lines
    answered with copies of themselves."""
    stream.write(GREETING)
    if stream.read(len(GREETING)) != GREETING:
        fail("greeting")
    level = stream.read(2)
    stream.write(level)
    # Level 2 is a line feed, a line and a line feed; each level above it one line.
    n = (level[0] & 15) * 10 + (level[1] & 15)
    feeds = 0 if n < 2 else 2 + (n - 2)
    lines = b""
    while lines.count(b"\n") < feeds:
        lines += stream.read(1)
    stream.write(lines)
