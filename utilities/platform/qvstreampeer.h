// What the far end of a connected stream socket has done, without reading
// from it: whether it has gone, what a side that waits for something else
// from the same peer (a second connection, say) watches to learn that the
// peer will never come; and how much of what was sent it has taken and has
// yet to take, what a side about to close waits on so that its close loses
// nothing.
#pragma once

namespace Quorvane::platform {

// True when the peer of the connected stream socket fd has shut its sending
// side (it closed the connection, or its process ended) or the connection
// has failed, even while bytes it sent before that still wait unread;
// nothing is consumed. False while the peer may still send, and for a
// descriptor that is not open.
bool StreamPeerGoneQ(int fd) noexcept;

// The bytes sent on the connected TCP socket fd that its peer has not yet
// acknowledged (an end of stream counts as one); 0 once the connection is
// over (reset, or ended both ways), when nothing more will be; -1 when it
// cannot be told (fd is not an open TCP socket).
long UnacknowledgedBytes(int fd) noexcept;

// The bytes sent on the connected TCP socket fd that its peer has
// acknowledged since the connection began: a count that only grows, whether
// the bytes were sent a moment ago or long before; -1 when it cannot be told.
long long AcknowledgedBytes(int fd) noexcept;

}  // namespace Quorvane::platform
