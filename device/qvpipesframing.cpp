// Window framing, role words and the protocol text of the Pipes device.
#include "device/qvpipesframing.h"

#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "utilities/qvdecimal.h"

namespace Quorvane::pipes {

namespace {

// The caller's loop keeps waitingSegments below kSegmentCount, so there is always a free slot
// here.
void AddSegment(Scanner* s, char* start, long length) {
  s->segments[s->waitingSegments].start = start;
  s->segments[s->waitingSegments].length = static_cast<uint16_t>(length);
  ++s->waitingSegments;
}

iovec Piece(const char* start, long length) {
  return iovec{const_cast<char*>(start), static_cast<size_t>(length)};
}

}  // namespace

// The segments point into the buffer itself, and the table is emptied on each call. Scanning stops
// when the table is full, leaving cursor where the next call resumes. An escape that is the last
// byte sets escapePending, so the byte it pairs with is read on a later call.
void Scan(Scanner* s, ScanEvents* events) noexcept {
  *events = ScanEvents{0, 0, false};
  s->nextSegment = 0;
  s->waitingSegments = 0;
  while (s->cursor < s->end && s->waitingSegments < kSegmentCount) {
    char* here = s->buffer + s->cursor;
    if (!s->escapePending) {
      const long left = s->end - s->cursor;
      char* mark = static_cast<char*>(std::memchr(here, kEscape, static_cast<size_t>(left)));
      const long found = mark == nullptr ? left : mark - here;
      // A run longer than kLongestSegment is cut: the first kLongestSegment bytes become one
      // segment, and the continue takes the rest as the next one.
      const long run = found < kLongestSegment ? found : kLongestSegment;
      if (run > 0) AddSegment(s, here, run);
      s->cursor += run;
      if (run < found) continue;  // the rest of the run is the next segment
      if (mark != nullptr) {
        s->escapePending = true;
        ++s->cursor;
      }
      continue;
    }
    const char c = *here;
    s->escapePending = false;
    ++s->cursor;
    // A doubled escape gives one literal escape byte, as a segment of length 1 pointing at the
    // second of the pair.
    if (c == kEscape) {
      AddSegment(s, here, 1);
    } else if (c == s->ownLower) {
      ++events->acknowledged;
    } else if (c == s->peerUpper) {
      ++events->peerWindows;
    } else if (c == kCloseMark) {
      events->closed = true;
    }
  }
}

// Input is still buffered while bytes remain unscanned or segments remain that have not been
// handed out.
bool HasBufferedInput(const Scanner& s) noexcept {
  return s.cursor < s.end || s.nextSegment < s.waitingSegments;
}

// out must hold 2 * length + 2 bytes, for data made only of escapes. For example, one data byte
// followed by one escape gives four bytes of data and then the escape and ownUpper as the end.
long EncodeWindow(const char* data, long length, char ownUpper, char* out) noexcept {
  long written = 0;
  long at = 0;
  while (at < length) {
    const char* mark = static_cast<const char*>(std::memchr(data + at, kEscape, static_cast<size_t>(length - at)));
    const long run = mark == nullptr ? length - at : mark - (data + at);
    std::memcpy(out + written, data + at, static_cast<size_t>(run));
    written += run;
    at += run;
    if (mark != nullptr) {
      out[written++] = kEscape;
      out[written++] = kEscape;
      ++at;
    }
  }
  out[written++] = kEscape;
  out[written++] = ownUpper;
  return written;
}

// The pieces give the bytes that EncodeWindow writes, without copying: each data escape ends one
// piece and starts the next, so it goes out twice. For data of five bytes with an escape at index
// 2, the pieces are bytes 0..2, bytes 2..4 and the end mark. The answer is 0 when more than most
// pieces would be needed.
int WindowPieces(const char* data, long length, const char* endMark, iovec* pieces, int most) noexcept {
  int count = 0;
  long from = 0;  // start of the piece under way
  long look = 0;  // where the next data backslash is looked for
  while (look < length) {
    const char* mark = static_cast<const char*>(std::memchr(data + look, kEscape, static_cast<size_t>(length - look)));
    if (mark == nullptr) break;
    // Room for this piece, the one after the last backslash and the end mark.
    if (count + 3 > most) return 0;
    // The piece ends with the backslash; the next one starts with it again.
    const long at = mark - data;
    pieces[count++] = Piece(data + from, at + 1 - from);
    from = at;
    look = at + 1;
  }
  if (count + 2 > most) return 0;
  // An escape that is the last byte leaves from at length - 1, so the final piece is that escape
  // alone; empty data gives just the end mark.
  if (length > from) pieces[count++] = Piece(data + from, length - from);
  pieces[count++] = Piece(endMark, 2);
  return count;
}

// out needs 2 * count bytes; a count of zero or less writes nothing and answers 0.
long EncodeAcknowledgements(long count, char peerLower, char* out) noexcept {
  for (long i = 0; i < count; ++i) {
    out[2 * i] = kEscape;
    out[2 * i + 1] = peerLower;
  }
  return 2 * count;
}

// The tests run in this order, so a mode with bits of both groups gets role 2: mode 8 matches 0x0A
// and mode 16 matches 0x14.
Role RoleOfMode(unsigned long mode) noexcept {
  if ((mode & 0x0A) != 0) return Role{2, 'C', 'c', "in"};
  if ((mode & 0x14) != 0) return Role{3, 'P', 'p', "ang"};
  return Role{1, 'N', 'n', "Neuter"};
}

// The match is exact and case-sensitive; an empty word counts as Neuter.
bool RoleOfWord(const char* word, long length, Role* role) noexcept {
  auto is = [&](const char* known) {
    return static_cast<long>(std::strlen(known)) == length && std::memcmp(word, known, static_cast<size_t>(length)) == 0;
  };
  if (is("in")) *role = Role{2, 'C', 'c', "in"};
  else if (is("ang")) *role = Role{3, 'P', 'p', "ang"};
  else if (length == 0 || is("Neuter")) *role = Role{1, 'N', 'n', "Neuter"};
  else return false;
  return true;
}

void StartRoleWord(RoleWordReader* reader) noexcept {
  reader->length = 0;
  reader->skipping = false;
  reader->peer = Role{};
}

// Only the first word is checked; later words are counted but not stored, and still refused past
// kRoleWordLimit. With "in,ang ", "in" is checked at the comma, "ang" is skipped, and the blank
// answers kDone.
WordStep TakeRoleWordByte(RoleWordReader* r, char byte) noexcept {
  if (byte != ' ' && byte != ',') {
    if (r->length == kRoleWordLimit) return WordStep::kRefused;
    if (!r->skipping) r->word[r->length] = byte;
    ++r->length;
    return WordStep::kMore;
  }
  if (!r->skipping && !RoleOfWord(r->word, r->length, &r->peer)) return WordStep::kRefused;
  r->skipping = true;
  r->length = 0;
  return byte == ' ' ? WordStep::kDone : WordStep::kMore;
}

// A null or empty text, or one without a colon, keeps the defaults and answers true. A prefix
// other than "Pipes" (case-insensitive) answers false.
bool ParseProtocol(const char* text, Descriptors* d) noexcept {
  *d = Descriptors{};
  if (text == nullptr || *text == '\0') return true;
  if (strncasecmp(text, "Pipes", 5) != 0) return false;
  const char* colon = std::strchr(text + 5, ':');
  if (colon == nullptr) return true;
  // At most four words, split at ", \t".
  std::string_view words[4];
  int count = 0;
  const char* at = colon + 1;
  while (*at != '\0' && count < 4) {
    at += std::strspn(at, ", \t");
    if (*at == '\0') break;
    const size_t length = std::strcspn(at, ", \t");
    words[count++] = std::string_view(at, length);
    at += length;
  }
  const auto digits = [](std::string_view word) {
    return std::all_of(word.begin(), word.end(), qvdecimal::IsDigit);
  };
  // Any word that is not all digits keeps the defaults, yet the text is still accepted.
  if (count == 0 || !std::all_of(words, words + count, digits)) return true;
  // Digits that no descriptor number holds make the text unusable, rather
  // than leave the defaults (the standard streams) in their place.
  long* targets[4] = {&d->fdIn, &d->fdOut, &d->fdMsgIn, &d->fdMsgOut};
  // Words fill fdIn, fdOut, fdMsgIn and fdMsgOut in order: "Pipes:3,4" sets only the first two,
  // and given becomes true.
  for (int i = 0; i < count; ++i) {
    uint64_t number = 0;
    if (!qvdecimal::Digits(words[i], INT_MAX, &number)) {
      *d = Descriptors{};
      return false;
    }
    *targets[i] = static_cast<long>(number);
  }
  d->given = true;
  return true;
}

}  // namespace Quorvane::pipes
