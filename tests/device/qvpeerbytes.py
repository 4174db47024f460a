"""What the hand-written far ends of stream links share: failing with a
reason, and reading an exact number of bytes from a socket."""
import sys


def fail(why):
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
