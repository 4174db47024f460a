#!/usr/bin/env python3
"""A program that a link launches over "Pipes" or "TCP", written from the wire
rules alone, that plays a script and goes.

usage: qvlaunched_peer.py SCRIPT PACKETS REPORT [the words its launch appends]

PACKETS is a file of link packets, one in hex on each line; each goes in a
window of its own. REPORT is a file that gets "ok" once the script has played out,
else the reason it failed ("-" for none). The program talks on its standard input and output when the
words name "Pipes"; otherwise it connects to the listener that -linkname
names (PORT@HOST), without asking for a message connection. Its role is
"ang" (the launching link's is "in"). It answers the link's handshake with
copies of the link's level and lines, so that both ends write the forms the
packets are in; the script that reads nothing handshakes at level 2 instead.
SCRIPT is one of:

  gone-before-connect  writes everything at once (preamble, handshake, every
                       packet, the close mark) and goes, reading nothing
  gone-after-first     the first packet; once the link acknowledges it, the
                       others and the close mark; then goes, reading no more
  urgent-bulk          every packet, with a message as one byte of urgent
                       data after every few windows, while taking the link's
                       packets; these must end with the same bytes, followed
                       by the link's close mark

Before it goes every byte it wrote is in the link's input, so nothing of it
is lost to a connection reset. Exits non-zero with the reason on standard
error (and in REPORT) when the link deviates.
"""
import fcntl
import socket
import struct
import sys
import termios
import time

# The shared module is imported from the source tree, which a run leaves untouched.
sys.dont_write_bytecode = True
import qvpeerbytes  # noqa: E402
from qvpeerbytes import PipeEnds, Windowed, fail, link_handshake  # noqa: E402

TIMEOUT = 20
HANDSHAKE = b"Quor vane 2\n-libraryid '!&*' -decoders 0\n"
PIPES_WINDOW = 1022
TCP_WINDOW = 972
# Windows between two messages; the first goes after this many too.
WINDOWS_PER_MESSAGE = 8
MESSAGE_CODE = 200


def word_after(words, name):
    lowered = [w.lower() for w in words]
    return words[lowered.index(name) + 1] if name in lowered else ""


def connect(words):
    """The stream, its preamble sent, and over "TCP" the socket it runs on."""
    if "pipes" in (w.lower() for w in words):
        stream, conn = Windowed(PipeEnds(0, 1), b"P", b"C", PIPES_WINDOW), None
    else:
        port, _, host = word_after(words, "-linkname").partition("@")
        conn = socket.create_connection((host or "127.0.0.1", int(port)), timeout=TIMEOUT)
        stream = Windowed(conn, b"P", b"C", TCP_WINDOW)
    # Over "Pipes" the synchronisation byte, over "TCP" the side channel
    # without "need_msg_port" (messages then go as urgent data); then the
    # role word.
    stream.conn.sendall(b"Yang ")
    return stream, conn


def expect_preamble(stream):
    """The link's side of the preamble: "Y" (synchronisation or side
    channel) and its role word."""
    said = b""
    while len(said) < 4:
        b = stream.conn.recv(1)
        if not b:
            fail("the preamble ended after %r" % said)
        said += b
    if said != b"Yin ":
        fail("preamble %r" % said)


def delivered(conn):
    """Until the link's end holds every byte written (a socket closed with
    unread input resets the connection, and drops what it had not sent)."""
    if conn is None:
        return
    deadline = time.monotonic() + TIMEOUT
    while struct.unpack("i", fcntl.ioctl(conn, termios.TIOCOUTQ, b"\0\0\0\0"))[0] > 0:
        if time.monotonic() > deadline:
            fail("the link never took every byte")
        time.sleep(0.001)


def gone_before_connect(stream, conn, packets):
    stream.send_window(HANDSHAKE)
    for packet in packets:
        stream.send_window(packet)
    stream.close()
    delivered(conn)


def gone_after_first(stream, conn, packets):
    expect_preamble(stream)
    link_handshake(stream)
    # Every window of the link's acknowledged before the first packet: the
    # link learns it as it reads that packet, and reads nothing more before
    # it writes, so none of its writes waits for an acknowledgement (and
    # reads on meanwhile).
    stream.finish_window()
    stream.write(packets[0])
    stream.await_acknowledgements()
    for packet in packets[1:]:
        stream.send_window(packet)
    stream.close()
    delivered(conn)


def urgent_bulk(stream, conn, packets):
    if conn is None:
        fail("urgent data needs a socket")
    expect_preamble(stream)
    link_handshake(stream)
    # A message waits until the link has read past the one before it (it
    # acknowledged a window sent after it): a newer urgent byte would turn
    # an unread older one into a byte of the stream.
    last_message_after = -1
    for i, packet in enumerate(packets):
        stream.write(packet)
        if (i + 1) % WINDOWS_PER_MESSAGE == 0:
            while stream.acknowledged <= last_message_after and not stream.closed:
                stream.step()
            conn.send(bytes([MESSAGE_CODE]), socket.MSG_OOB)
            last_message_after = stream.sent
    stream.hold()
    if stream.unacknowledged > 0:
        fail("the link closed with %d windows unacknowledged" % stream.unacknowledged)
    if stream.data != b"".join(packets):
        fail("the link's packets differ: %r" % stream.data[-200:])


SCRIPTS = {
    "gone-before-connect": gone_before_connect,
    "gone-after-first": gone_after_first,
    "urgent-bulk": urgent_bulk,
}


def main():
    name, packets, report, words = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
    with open(packets) as lines:
        packets = [bytes.fromhex(line) for line in lines.read().split()]
    verdict = "ok"
    try:
        stream, conn = connect(words)
        SCRIPTS[name](stream, conn, packets)
    except (socket.timeout, OSError) as error:
        verdict = "%s: %s" % (name, error)
        sys.stderr.write("peer: " + verdict + "\n")
    except SystemExit:
        verdict = qvpeerbytes.last_failure
    if report != "-":
        with open(report, "w") as out:
            out.write(verdict)
    if verdict != "ok":
        sys.exit(2)


if __name__ == "__main__":
    main()
