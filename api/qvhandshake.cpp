// The handshake's exchange: greeting and level, this side's lines, the
// peer's lines.
#include "api/qvhandshake.h"

#include <algorithm>
#include <cstring>

#include "api/qvenvironment.h"
#include "api/qvhandshakeinternal.h"
#include "api/qvlink.h"
#include "api/qvstream.h"
#include "datastructures/qvqueuestack.h"

namespace {

constexpr char kGreeting[] = "Quor vane";
constexpr size_t kGreetingLength = sizeof kGreeting - 1;
constexpr char kOlderGreeting[] = "Quorvane";

// What a write answers when the peer has closed, or is gone.
constexpr long kPeerClosed = 11;
constexpr long kPeerLost = 1;

enum class Peer { kCurrent, kOlder };
enum class LineEnd { kLine, kTooLong, kEndOfInput };

class Exchange {
 public:
  Exchange(qv_environment& environment, QVLink* link, device_kebab* stack, qv_queue_stack* queues,
           feature_set* features)
      : environment_(environment),
        link_(link),
        stack_(stack),
        queues_(queues),
        features_(features),
        place_(link != nullptr ? link->connectPlace : ownPlace_) {}

  int Run();
  // The yield function stopped a wait: the place reached is kept in the
  // link for the next connect.
  bool StoppedQ() const { return stopped_; }
  // An exchange that ended, done or failed, leaves nothing to go on from.
  void ForgetPlace() {
    place_.handshakeWritten = 0;
    place_.handshakeRead.clear();
  }

 private:
  // A peer that has closed or gone since it read what it needed will read
  // nothing more; what it wrote before it went (its own lines, and data
  // after them) may still wait in our input, so the reads decide whether it
  // handshook. Any other failure to write ends the handshake.
  //
  // What an earlier connect, stopped by the yield function, wrote is not
  // written again; a write the yield function stops leaves what it placed
  // pending, to go with the next write or before the next read.
  bool Write(const void* bytes, size_t count) {
    if (peerGone_) return true;
    const uint64_t start = written_;
    written_ += count;
    if (written_ <= place_.handshakeWritten) return true;
    const uint64_t skipped = place_.handshakeWritten > start ? place_.handshakeWritten - start : 0;
    long error = 0;
    const auto n = static_cast<int64_t>(count - skipped);
    const int64_t placed = qvs__putn(stack_, queues_->base, static_cast<const char*>(bytes) + skipped, n, &error);
    if (placed > 0) place_.handshakeWritten += static_cast<uint64_t>(placed);
    if (placed == n && error == 0) {
      error = qvs__flush_(stack_, queues_->base);
      if (error == 0) return true;
    }
    if (OnDeviceQ() && qvs__stopped_by_yield(error)) {
      stopped_ = true;
      return false;
    }
    peerGone_ = error == kPeerClosed || error == kPeerLost;
    // Left pending, our bytes would be sent again before every read.
    if (peerGone_) qvs__drop_pending(stack_);
    return peerGone_;
  }
  // The next byte, or -1 at end of input (any read error). Bytes an earlier
  // connect read come first, from the place it left.
  int Read() {
    if (read_ < place_.handshakeRead.size()) return static_cast<unsigned char>(place_.handshakeRead[read_++]);
    long error = 0;
    if (stack_ != nullptr) stack_->last_read_failure = 0;
    const int c = qvqk_getc_inline(stack_, queues_, &error);
    if (c < 0) {
      stopped_ = qvs__read_stopped_by_yield(stack_, error);
      return -1;
    }
    place_.handshakeRead.push_back(static_cast<char>(c));
    ++read_;
    return c;
  }
  bool OnDeviceQ() const { return stack_ != nullptr && stack_->loopback == 0 && stack_->device; }
  bool ReadExactly(char* out, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      const int c = Read();
      if (c < 0) return false;
      out[i] = static_cast<char>(c);
    }
    return true;
  }
  // One line into line_; a line that reaches the limit is not read further.
  LineEnd ReadLine() {
    size_t length = 0;
    line_[0] = '\0';
    for (;;) {
      const int c = Read();
      if (c < 0) return LineEnd::kEndOfInput;
      if (c == '\n' || c == '\r') return LineEnd::kLine;
      if (length == static_cast<size_t>(kHandshakeLineLimit)) return LineEnd::kTooLong;
      line_[length++] = static_cast<char>(c);
      line_[length] = '\0';
    }
  }
  bool Greet(Peer* peer, uint64_t* peerLevel);
  int WriteLines(uint64_t level);
  int ReadLines(Peer peer, uint64_t level);

  qv_environment& environment_;
  QVLink* link_;
  device_kebab* stack_;
  qv_queue_stack* queues_;
  feature_set* features_;
  char line_[kHandshakeLineLimit + 1] = {};
  bool peerGone_ = false;
  QVConnectPlace ownPlace_;  // for an exchange without a link
  QVConnectPlace& place_;
  uint64_t written_ = 0;  // bytes this run has written or skipped
  size_t read_ = 0;       // bytes this run has read or taken from the place
  bool stopped_ = false;
};

bool Exchange::Greet(Peer* peer, uint64_t* peerLevel) {
  char greeting[kGreetingLength];
  if (!Write(kGreeting, kGreetingLength) || !ReadExactly(greeting, kGreetingLength)) return false;
  if (std::memcmp(greeting, kGreeting, kGreetingLength) == 0) {
    *peer = Peer::kCurrent;
  } else if (std::memcmp(greeting, kOlderGreeting, kGreetingLength - 1) == 0 &&
             (greeting[kGreetingLength - 1] == '\t' || greeting[kGreetingLength - 1] == ' ')) {
    *peer = Peer::kOlder;
  } else {
    return false;
  }
  const uint64_t own = std::min(environment_.ownFeatures.level, kHandshakeLevel);
  const char level[2] = {' ', static_cast<char>('0' + own)};
  if (!Write(level, sizeof level)) return false;
  if (*peer == Peer::kOlder) {
    *peerLevel = 0;
    return Read() >= 0;
  }
  char digits[2];
  if (!ReadExactly(digits, sizeof digits)) return false;
  *peerLevel = static_cast<uint64_t>((digits[0] & 15) * 10 + (digits[1] & 15));
  return true;
}

int Exchange::WriteLines(uint64_t level) {
  for (uint64_t l = 2; l <= level; ++l) {
    if ((l == 3 || l == 4) && environment_.formatArguments == nullptr) return kHandshakeNoOptionTable;
    char line[qvhandshake::kLineBuffer];
    const long length = qvhandshake::BuildLevelLine(environment_, l, line);
    if (length < 0 || !Write(line, static_cast<size_t>(length))) return kHandshakeFailed;
  }
  return 0;
}

int Exchange::ReadLines(Peer peer, uint64_t level) {
  if (peer == Peer::kCurrent) {
    if (level < 2) return 0;
    const int first = Read();
    if (first < 0) return kHandshakeFailed;
    // A peer that goes on with anything else offers no lines.
    if (first != '\n' && first != '\r') return 0;
    // The level-2 line is not interpreted, but a peer that vanishes within it
    // or sends more than a line has not handshaken.
    if (ReadLine() != LineEnd::kLine) return kHandshakeFailed;
    features_->features = QVFEATURE_ALL;
    if (level == 2) return 0;
  }
  // An older peer sends the lines of levels 3 to 6 whatever its level.
  const uint64_t last = peer == Peer::kOlder ? kHandshakeLevel : level;
  features_->encodings = set_qvbst{0, 0};
  for (uint64_t l = 3; l <= last; ++l) {
    if (ReadLine() != LineEnd::kLine) return kHandshakeFailed;
    int decoded = 1;
    switch (l) {
      case 3:
        decoded = decode_version3_info(&environment_, line_, features_);
        break;
      case 4:
        decoded = decode_version4_info(link_, line_, features_);
        break;
      case 5:
        decoded = decode_version5_info(&environment_, link_, line_, features_);
        break;
      default:
        decoded = decode_version6_info(link_, line_, features_);
        break;
    }
    if (decoded == 0) return kHandshakeFailed;
  }
  return 0;
}

int Exchange::Run() {
  Peer peer = Peer::kCurrent;
  uint64_t peerLevel = 0;
  if (!Greet(&peer, &peerLevel)) return kHandshakeFailed;
  const uint64_t level = std::min({environment_.ownFeatures.level, kHandshakeLevel, peerLevel});
  features_->level = level;
  features_->level_again = level;
  if (const int code = WriteLines(level); code != 0) return code;
  if (level < kHandshakeLevel && link_ != nullptr) link_->sixDigitUnicode = 0;
  qvhandshake::ResetPeerFeatures(features_);
  return ReadLines(peer, level);
}

}  // namespace

int feature_greeting(qv_environment* environment, QVLink* link, device_kebab* stack, qv_queue_stack* queues,
                     feature_set* features) {
  if (environment == nullptr || queues == nullptr || features == nullptr) return kHandshakeFailed;
  try {
    Exchange exchange(*environment, link, stack, queues, features);
    const int code = exchange.Run();
    if (code != 0 && exchange.StoppedQ()) return kHandshakeStopped;
    exchange.ForgetPlace();
    return code;
  } catch (...) {
    return kHandshakeFailed;
  }
}
