// Sending the window framing of the Pipes device (also the TCP device's):
// a window's bytes go from the window buffer itself, with as few writes as
// the descriptor takes, and the acknowledgements of one input go together.
#pragma once

#include <sys/uio.h>

#include <cstdint>

#include "device/qvpipesframing.h"

namespace Quorvane::pipes {

struct WindowNode;

// The device's own write of count pieces, with its yield function: answers
// as unix_write_pieces (the bytes of all pieces, 0 for a yield stop before
// any byte went, else a failure whose cause errno tells).
using PiecesWriter = long (*)(void* device, iovec* pieces, int count);

// kStopped: the yield function stopped the write before any byte went, so
// it may be made again. kPeerClosed: the system said the peer's end is
// closed (EPIPE, ECONNRESET); it reads nothing more, but what it wrote
// before is still to be read. kFailed: any other failure, or a stop after a
// part went: the stream is cut.
enum class Sent { kAll, kStopped, kPeerClosed, kFailed };

// What a write of length bytes that answered written (as a PiecesWriter
// does) came to.
Sent SentOf(long written, long length) noexcept;

// What one side keeps between its sends.
struct SendState {
  int64_t owed;        // acknowledgements a yield stop held back
  bool peerEndClosed;  // nothing more is sent: the peer reads nothing more
};

// The acknowledgements owed, then count more, each a backslash and
// peerLower. A stop keeps those that did not go owed, for the next read,
// window or look for input: a live peer that waits for them before it sends
// more would wait for ever without them. kPeerClosed (also without a write,
// once the peer's end is known closed) marks the state and owes nothing.
Sent Acknowledge(SendState* state, long count, char peerLower, PiecesWriter write, void* device) noexcept;

// The acknowledgements owed, then the window's placed bytes with each
// backslash doubled, then a backslash and ownUpper (the same bytes as
// EncodeWindow). kAll when the window went; kStopped when nothing of it
// went, so it may be sent again; kPeerClosed, marked in the state. Mostly
// the bytes go straight from the window buffer, which is left as it was;
// only a window with very many backslashes is encoded into a copy first.
Sent SendWindow(SendState* state, const WindowNode& window, char ownUpper, char peerLower, PiecesWriter write,
                void* device) noexcept;

}  // namespace Quorvane::pipes
