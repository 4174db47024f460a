#include "device/qvpipeswindows.h"

#include <cerrno>

#include "device/qvpipesrecord.h"

namespace Quorvane::pipes {

namespace {

// Pieces of a window sent in place: a window of data holds a few backslashes
// at most, each one more piece. A window with more is copied instead.
constexpr int kMostPieces = 64;
// Acknowledgements written by one call; a peer that keeps the rules never
// has more than two windows awaiting them.
constexpr long kAcknowledgementsAtOnce = 64;

Sent SendPlaced(const WindowNode& window, char ownUpper, PiecesWriter write, void* device) {
  const char endMark[2] = {kEscape, ownUpper};
  const long placed = static_cast<long>(window.placed);
  iovec pieces[kMostPieces];
  const int count = WindowPieces(window.buffer, placed, endMark, pieces, kMostPieces);
  if (count > 0) {
    long length = 0;
    for (int i = 0; i < count; ++i) length += static_cast<long>(pieces[i].iov_len);
    return SentOf(write(device, pieces, count), length);
  }
  char encoded[2 * kWindowData + 2];
  iovec whole{encoded, static_cast<size_t>(EncodeWindow(window.buffer, placed, ownUpper, encoded))};
  return SentOf(write(device, &whole, 1), static_cast<long>(whole.iov_len));
}

}  // namespace

Sent SentOf(long written, long length) noexcept {
  if (written == length) return Sent::kAll;
  if (written == 0) return Sent::kStopped;
  // Only the system's word counts for a closed end: a write that failed for
  // urgent data or a stop may have left a live peer without its bytes.
  return errno == EPIPE || errno == ECONNRESET ? Sent::kPeerClosed : Sent::kFailed;
}

Sent Acknowledge(SendState* state, long count, char peerLower, PiecesWriter write, void* device) noexcept {
  long left = static_cast<long>(state->owed) + count;
  state->owed = 0;
  if (state->peerEndClosed) return Sent::kPeerClosed;
  char acknowledgements[2 * kAcknowledgementsAtOnce];
  while (left > 0) {
    const long now = left < kAcknowledgementsAtOnce ? left : kAcknowledgementsAtOnce;
    iovec piece{acknowledgements, static_cast<size_t>(EncodeAcknowledgements(now, peerLower, acknowledgements))};
    const Sent sent = SentOf(write(device, &piece, 1), static_cast<long>(piece.iov_len));
    if (sent == Sent::kStopped) state->owed = left;
    if (sent == Sent::kPeerClosed) state->peerEndClosed = true;
    if (sent != Sent::kAll) return sent;
    left -= now;
  }
  return Sent::kAll;
}

Sent SendWindow(SendState* state, const WindowNode& window, char ownUpper, char peerLower, PiecesWriter write,
                void* device) noexcept {
  const Sent paid = Acknowledge(state, 0, peerLower, write, device);
  if (paid != Sent::kAll) return paid;
  const Sent sent = SendPlaced(window, ownUpper, write, device);
  if (sent == Sent::kPeerClosed) state->peerEndClosed = true;
  return sent;
}

}  // namespace Quorvane::pipes
