// The token-level public calls: the codec's own read and write operations
// handed to the caller inside the call discipline.
#include <climits>

#include "api/qvcalldiscipline.h"
#include "api/qvcodecread.h"
#include "api/qvcodecwrite.h"
#include "quorvane.h"
#include "utilities/qvdecimal.h"

namespace {

// Stored in the read state when a count from the peer does not fit the caller's int.
constexpr long kInconsistent = 2;

// This side's own count of bytes still to put, clamped into an int.
int ClampToInt(int64_t value) {
  // Saturates rather than wraps: a count of 3,000,000,000 reports INT_MAX, and one below INT_MIN
  // reports INT_MIN.
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

// A count handed to the caller's int: the codec's 64-bit value, which comes
// from the peer, or 2 when an int cannot hold it (a clamped or wrapped count
// would be a wrong one).
long HandOut(QVLink* link, int64_t value, int* out) {
  // With no out pointer nobody wants the value, so any size passes; a failed narrowing is recorded
  // on the link's read state.
  if (out == nullptr || qvdecimal::Narrow(value, out)) return 0;
  return rs__set_error(&link->readState, kInconsistent);
}

// A type-answering get: the type, or 0 on failure.
template <class Codec>
int GetTypeWith(QVLink* link, Codec codec) {
  uint64_t type = 0;
  // On a failed get the type is discarded and 0 is returned, whatever the codec wrote.
  const int ok = qvcall::Get(link, [&](QVLink* k) { return codec(&k->readState, k->deviceStack, &k->queueStack, &type); });
  return ok != 0 ? static_cast<int>(type) : 0;
}

// A count-answering get into an optional int.
template <class Codec>
int GetCountWith(QVLink* link, int* count, Codec codec) {
  return qvcall::Get(link, [&](QVLink* k) {
    int64_t n = 0;
    const long code = codec(&k->readState, k->deviceStack, &k->queueStack, &n);
    // A codec error takes precedence; only a successful read is narrowed into the caller's int.
    return code != 0 ? code : HandOut(k, n, count);
  });
}

template <class Codec>
int PutWith(QVLink* link, qvcall::Pending rule, void (*mirror)(QVLink*, int), int argument, Codec codec) {
  // The second callable re-issues the same public call on another link w with the same argument,
  // and qvcall::Put decides when to use it. The codec gets the write state, device stack and base
  // queue.
  return qvcall::Put(
      link, rule, [&](QVLink* w) { mirror(w, argument); },
      [&](QVLink* k) { return codec(k->writeState, k->deviceStack, k->queueStack.base); });
}

int GetRawDataInto(QVLink* link, void* buffer, int size, int* count) {
  // Zeroed up front so that a refused or failed get leaves 0 behind.
  if (count != nullptr) *count = 0;
  return qvcall::Get(link, [&](QVLink* k) {
    int64_t got = 0;
    // A negative size is passed as 0, so the codec is asked for no bytes.
    const long code = QVGetRawData_(&k->readState, k->deviceStack, &k->queueStack, buffer, size < 0 ? 0 : size, &got);
    return code != 0 ? code : HandOut(k, got, count);
  });
}

}  // namespace

int RVGetNextRaw(QVLink* link) noexcept { return GetTypeWith(link, QVGetNextRawType_); }
int RVGetNext(QVLink* link) noexcept { return GetTypeWith(link, QVGetNextType_); }
int RVGetRawType(QVLink* link) noexcept { return GetTypeWith(link, QVGetRawType_); }
int RVGetType(QVLink* link) noexcept { return GetTypeWith(link, QVGetType_); }

int RVRawBytesToGet(QVLink* link, int* count) noexcept {
  // Zeroed first because GetCountWith only writes it after a successful read.
  if (count != nullptr) *count = 0;
  return GetCountWith(link, count, QVRawBytesToGet_);
}

int RVBytesToGet(QVLink* link, int* count) noexcept {
  return qvcall::Get(link, [&](QVLink* k) {
    int64_t n = 0;
    long code = QVBytesToGet_(&k->readState, k->deviceStack, &k->queueStack, &n);
    if (code == 0) code = HandOut(k, n, count);
    // Nothing left (or nobody asked): finish the atom so the next get starts clean.
    if (code == 0 && (n < 1 || count == nullptr)) {
      int64_t none = 0;
      // A zero-length read with no buffer. For example, with n = 0 this consumes the empty
      // remainder without copying anything.
      code = QVGetRawData_(&k->readState, k->deviceStack, &k->queueStack, nullptr, 0, &none);
    }
    return code;
  });
}

int RVGetRawArgCount(QVLink* link, int* count) noexcept { return GetCountWith(link, count, QVGetRawArgCount_); }
int RVGetArgCount(QVLink* link, int* count) noexcept { return GetCountWith(link, count, QVGetArgCount_); }

// Raw and plain data share one reader; only the pointer type of the buffer differs.
int RVGetRawData(QVLink* link, unsigned char* buffer, int size, int* count) noexcept {
  return GetRawDataInto(link, buffer, size, count);
}
int RVGetData(QVLink* link, char* buffer, int size, int* count) noexcept {
  return GetRawDataInto(link, buffer, size, count);
}

int RVNewPacket(QVLink* link) noexcept {
  return qvcall::Get(link, [](QVLink* k) { return QVNewPacket_(&k->readState, k->deviceStack, &k->queueStack); });
}

int QVNewExpression(QVLink* link) noexcept {
  return qvcall::Get(link,
                     [](QVLink* k) { return QVNewExpression_(&k->readState, k->deviceStack, &k->queueStack, 1); });
}

int RVTakeLast(QVLink* link, int n) noexcept {
  return qvcall::Get(link,
                     [&](QVLink* k) { return QVTakeLast_(&k->readState, k->deviceStack, &k->queueStack, n); });
}

int RVFill(QVLink* link) noexcept {
  // This get runs under the kFill pending rule instead of the default one.
  return qvcall::Get(
      link, [](QVLink* k) { return QVFill_(&k->readState, k->deviceStack, &k->queueStack); }, qvcall::Pending::kFill);
}

int RVExpressionsToGet(QVLink* link, int* count) noexcept {
  if (link == nullptr) return 0;
  // A deferred link has nothing owed yet; counting must not connect it.
  QVLinkLockGuard guard(link);
  // Code 10 marks the deferred link. It answers success with a zero count and never reaches the
  // codec.
  if (link->error == 10) {
    if (count != nullptr) *count = 0;
    return 1;
  }
  int64_t n = 0;
  // The codec runs under the lock already taken above; StoreGet turns its code into the call's
  // answer.
  const long code = qvcall::RunCodec(
      link, [&](QVLink* k) {
        const long error = QVExpressionsToGet_(&k->readState, k->deviceStack, &k->queueStack, &n);
        return error != 0 ? error : HandOut(k, n, count);
      });
  return qvcall::StoreGet(link, code);
}

// An alias of RVPutType.
int RVPutNext(QVLink* link, int type) noexcept { return RVPutType(link, type); }

int RVPutType(QVLink* link, int type) noexcept {
  // Type and composite puts use the kWrite rule; size, count, byte and packet-end puts use
  // kStrict.
  return PutWith(link, qvcall::Pending::kWrite, [](QVLink* w, int t) { RVPutType(w, t); }, type,
                 [&](write_state* s, device_kebab* d, _queue* q) { return QVPutType_(s, d, q, static_cast<unsigned>(type)); });
}

int RVPutComposite(QVLink* link, int count) noexcept {
  return PutWith(link, qvcall::Pending::kWrite, [](QVLink* w, int n) { RVPutComposite(w, n); }, count,
                 [&](write_state* s, device_kebab* d, _queue* q) { return QVPutComposite_(s, d, q, count); });
}

int RVPutRawSize(QVLink* link, int size) noexcept {
  return PutWith(link, qvcall::Pending::kStrict, [](QVLink* w, int n) { RVPutRawSize(w, n); }, size,
                 [&](write_state* s, device_kebab* d, _queue* q) {
                   long code = QVPutRawSize_(s, d, q, size);
                   // An empty atom is complete as soon as its size is declared.
                   if (code == 0 && size <= 0) code = QVPutRawData_(s, d, q, nullptr, 0);
                   return code;
                 });
}

int RVPutArgCount(QVLink* link, int count) noexcept {
  return PutWith(link, qvcall::Pending::kStrict, [](QVLink* w, int n) { RVPutArgCount(w, n); }, count,
                 [&](write_state* s, device_kebab* d, _queue* q) { return QVPutArgCount_(s, d, q, count); });
}

int RVBytesToPut(QVLink* link, int* count) noexcept {
  if (count != nullptr) *count = 0;
  return qvcall::Put(
      link, qvcall::Pending::kStrict, [](QVLink* w) { int unused = 0; RVBytesToPut(w, &unused); },
      [&](QVLink* k) {
        int64_t n = 0;
        const long code = QVBytesToPut_(k->writeState, k->deviceStack, k->queueStack.base, &n);
        // The count is clamped rather than refused through HandOut: it is this side's own value.
        if (code == 0 && count != nullptr) *count = ClampToInt(n);
        return code;
      });
}

int RVPutRawData(QVLink* link, const unsigned char* data, int length) noexcept {
  // Bad arguments are screened before qvcall::Put; a null link goes straight to Put.
  if (link != nullptr && (length < 0 || (data == nullptr && length > 0))) {
    // A negative length or missing bytes would be read from nowhere.
    if (!qvcall::MayProceed(link, qvcall::Pending::kStrict)) return 0;
    QVLinkLockGuard guard(link);
    // Code 47 is stored through StorePut under the lock, and its result is the answer; the codec
    // is never reached.
    return qvcall::StorePut(link, 47);
  }
  return qvcall::Put(
      link, qvcall::Pending::kStrict, [&](QVLink* w) { RVPutRawData(w, data, length); },
      [&](QVLink* k) { return QVPutRawData_(k->writeState, k->deviceStack, k->queueStack.base, data, length); });
}

int RVEndPacket(QVLink* link) noexcept {
  return qvcall::Put(
      link, qvcall::Pending::kStrict, [](QVLink* w) { RVEndPacket(w); },
      [](QVLink* k) { return QVEndPacket_(k->writeState, k->deviceStack, k->queueStack.base); });
}
