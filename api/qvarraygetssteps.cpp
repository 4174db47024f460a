// Reading an array stepwise: the caller holds an array meter from the pool,
// takes the heads from a second link with ordinary gets, and reads the
// elements into buffers of its own as many at a time as it likes.
#include <algorithm>
#include <new>
#include <vector>

#include "api/qvarraymeter.h"
#include "api/qvcalldiscipline.h"
#include "quorvane.h"

namespace {

// The same code qvcall::RunCodec answers for std::bad_alloc, so a pool that has no room for a
// meter reports like any other allocation failure.
constexpr long kNoMemory = 8;

// The meter lives in raw pool storage built by placement new, so it must go back through
// DeleteMeter and never through delete; null when the pool has no room.
qvmeter* NewMeter(mempool_qvt* pool) {
  void* storage = GeneralAlloc(pool, sizeof(qvmeter), nullptr);
  return storage == nullptr ? nullptr : new (storage) qvmeter;
}

// The codec's array state is released while the meter is still alive; only then is it destroyed
// and its storage handed back to the same pool.
void DeleteMeter(mempool_qvt* pool, qvmeter* meter) {
  QVReleaseArrayState0_(meter);
  meter->~qvmeter();
  GeneralDealloc(pool, meter, nullptr);
}

// The meter's count of where the leaves stand.
struct MeterPlace {
  // Counters are copied only for a real positive depth; at depth 0 or kAnyDepth the vector stays
  // empty.
  explicit MeterPlace(const qvmeter* meter)
      : leavesLeft(meter->leaves_left), leavesInHeads(meter->leaves_in_heads) {
    if (meter->counters != nullptr && meter->depth > 0 && meter->depth != kAnyDepth) {
      counters.assign(meter->counters, meter->counters + meter->depth);
    }
  }
  void Restore(qvmeter* meter) const {
    meter->leaves_left = leavesLeft;
    meter->leaves_in_heads = leavesInHeads;
    // Counters are written back only when the depth still matches the snapshot's length; a meter
    // whose depth changed keeps the counters it has.
    if (meter->counters != nullptr && static_cast<size_t>(meter->depth) == counters.size()) {
      std::copy(counters.begin(), counters.end(), meter->counters);
    }
  }
  int64_t leavesLeft;
  int64_t leavesInHeads;
  std::vector<int64_t> counters;
};

// count elements of type into buffer; *count becomes the elements read. A
// get the yield function stopped goes back to where it began (qvcall::Get),
// and the meter with it: the same call then reads the same leaves.
int GetData(QVLink* link, qvmeter* state, void* buffer, int64_t* count, unsigned type) {
  // A positive count with no buffer is refused before the link is touched, and no error is stored;
  // a count of 0 with a null buffer goes on.
  if (state == nullptr || (buffer == nullptr && *count > 0)) return 0;
  // Taken before qvcall::Get, so it holds the meter as it stood before the codec could move it.
  const MeterPlace place(state);
  const int ok = qvcall::Get(link, [&](QVLink* k) {
    int64_t got = 0;
    const long code =
        QVGetBinaryNumberArrayData_(&k->readState, k->deviceStack, &k->queueStack, state, buffer, *count, type, &got);
    *count = got;
    return code;
  });
  // For example, asking 100 elements when the yield stops after 40: the leaves and counters go
  // back, *count becomes 0, and the next call starts again at the same first leaf.
  if (ok == 0 && qvcall::WentBack(link)) {
    place.Restore(state);
    *count = 0;
  }
  return ok;
}

// The plain forms widen the count and then drop it, so their callers cannot learn how many
// elements were read.
int GetDataOf(QVLink* link, qvmeter* state, void* buffer, long count, unsigned type) {
  int64_t n = count;
  return GetData(link, state, buffer, &n, type);
}

}  // namespace

int RVGetArrayTypeWithDepthAndLeafType(QVLink* link, QVLink* headsLink, qvmeter** state, long* depth,
                                       int* leafType) noexcept {
  if (state == nullptr) return 0;
  *state = nullptr;  // also when the call is refused: nothing to release
  // The meter is allocated inside the codec lambda, under the link lock, from the pool of the
  // link's globals.
  return qvcall::Get(link, [&](QVLink* k) -> long {
    mempool_qvt* pool = &k->globals->pool;
    qvmeter* meter = NewMeter(pool);
    *state = meter;
    if (meter == nullptr) return kNoMemory;
    meter->depth = kAnyDepth;  // the heads decide
    uint64_t leaf = 0;
    // With a heads link, the raw type read also takes that link's write state, device stack and
    // base queue; without one, those three arguments are null.
    long code = headsLink != nullptr
                    ? QVGetRawArrayType_(headsLink->writeState, headsLink->deviceStack, qvcall::BaseQueue(headsLink),
                                         &k->readState, k->deviceStack, &k->queueStack, meter, &leaf)
                    : QVGetRawArrayType_(nullptr, nullptr, nullptr, &k->readState, k->deviceStack, &k->queueStack,
                                         meter, &leaf);
    // Dimensions are read only after the type read has succeeded.
    if (code == 0) code = QVGetArrayDimensions0_(&k->readState, k->deviceStack, &k->queueStack, meter);
    if (code != 0) {
      // Nothing is left for the caller to release.
      DeleteMeter(pool, meter);
      *state = nullptr;
      return code;
    }
    // Depth and leaf type are each optional and are written only on success.
    if (depth != nullptr) *depth = static_cast<long>(meter->depth);
    if (leafType != nullptr) *leafType = static_cast<int>(leaf);
    return 0;
  });
}

// Reuses the caller's meter: its old array state is released and its depth reset before the type
// is read again; the answer is the leaf type, or 0 on failure.
int RVGetArrayType(QVLink* link, qvmeter* state) noexcept {
  if (state == nullptr) return 0;
  uint64_t leaf = 0;
  const int ok = qvcall::Get(link, [&](QVLink* k) {
    QVReleaseArrayState0_(state);
    state->depth = kAnyDepth;
    return QVGetArrayType_(nullptr, nullptr, nullptr, &k->readState, k->deviceStack, &k->queueStack, state, &leaf);
  });
  return ok != 0 ? static_cast<int>(leaf) : 0;
}

int RVGetArrayDimensions(QVLink* link, qvmeter* state) noexcept {
  if (state == nullptr) return 0;
  return qvcall::Get(link, [&](QVLink* k) { return QVGetArrayDimensions_(&k->readState, state); });
}

int RVGetBinaryNumberArrayData(QVLink* link, qvmeter* state, void* buffer, long count, long type) noexcept {
  return GetDataOf(link, state, buffer, count, static_cast<unsigned>(type));
}

// The heads link is ignored. *count is written back even on failure, and it is 0 when the get went
// back.
int RVGetBinaryNumberArrayDataWithHeads(QVLink* link, QVLink*, qvmeter* state, void* buffer, long* count,
                                        long type) noexcept {
  if (count == nullptr) return 0;
  int64_t n = *count;
  const int ok = GetData(link, state, buffer, &n, static_cast<unsigned>(type));
  *count = static_cast<long>(n);
  return ok;
}

// Gives the meter back to this link's pool under the link lock; a null link or meter does nothing.
void RVReleaseGetArrayState(QVLink* link, QVLink*, qvmeter* state) noexcept {
  if (link == nullptr || state == nullptr) return;
  QVLinkLockGuard guard(link);
  DeleteMeter(&link->globals->pool, state);
}

int RVGetByteArrayData(QVLink* link, qvmeter* state, unsigned char* buffer, long count) noexcept {
  return GetDataOf(link, state, buffer, count, 161);
}
int RVGetShortIntegerArrayData(QVLink* link, qvmeter* state, short* buffer, long count) noexcept {
  return GetDataOf(link, state, buffer, count, 226);
}
int RVGetIntegerArrayData(QVLink* link, qvmeter* state, int* buffer, long count) noexcept {
  return GetDataOf(link, state, buffer, count, 228);
}
int RVGetLongIntegerArrayData(QVLink* link, qvmeter* state, long* buffer, long count) noexcept {
  return GetDataOf(link, state, buffer, count, 230);
}
int RVGetFloatArrayData(QVLink* link, qvmeter* state, float* buffer, long count) noexcept {
  return GetDataOf(link, state, buffer, count, 244);
}
int RVGetDoubleArrayData(QVLink* link, qvmeter* state, double* buffer, long count) noexcept {
  return GetDataOf(link, state, buffer, count, 246);
}
int RVGetLongDoubleArrayData(QVLink* link, qvmeter* state, long double* buffer, long count) noexcept {
  return GetDataOf(link, state, buffer, count, 248);
}
// The sized forms pass the same type codes as the Byte to LongDouble forms above and differ only
// in taking an int count.
int RVGetInteger8ArrayData(QVLink* link, qvmeter* state, unsigned char* buffer, int count) noexcept {
  return GetDataOf(link, state, buffer, count, 161);
}
int RVGetInteger16ArrayData(QVLink* link, qvmeter* state, short* buffer, int count) noexcept {
  return GetDataOf(link, state, buffer, count, 226);
}
int RVGetInteger32ArrayData(QVLink* link, qvmeter* state, int* buffer, int count) noexcept {
  return GetDataOf(link, state, buffer, count, 228);
}
int RVGetInteger64ArrayData(QVLink* link, qvmeter* state, long* buffer, int count) noexcept {
  return GetDataOf(link, state, buffer, count, 230);
}
int RVGetReal32ArrayData(QVLink* link, qvmeter* state, float* buffer, int count) noexcept {
  return GetDataOf(link, state, buffer, count, 244);
}
int RVGetReal64ArrayData(QVLink* link, qvmeter* state, double* buffer, int count) noexcept {
  return GetDataOf(link, state, buffer, count, 246);
}
int RVGetReal128ArrayData(QVLink* link, qvmeter* state, long double* buffer, int count) noexcept {
  return GetDataOf(link, state, buffer, count, 248);
}
