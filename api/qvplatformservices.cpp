/*
 * Adapts platform-layer queue and thread calls to the contract the link core expects. The queue
 * makers take the cookie before the flags and report status through a long, which is also set when
 * no memory structure is given. The thread helpers turn exceptions into null, an empty smart
 * pointer or false. Shared pairs each new handle with its own in-process lock inside a
 * QVSmartPointer.
 */
#include "api/qvplatformservices.h"

#include <memory>

#include "utilities/qvturnmutex.h"

namespace qvplatform {

using Quorvane::QVCondition;
using Quorvane::QVMutexHandle;
using Quorvane::QVSmartPointer;
using Quorvane::QVThreadsFactory;

_queue* qvqueue_new(_queue_memstruct* ms, const _callback* callbacks, void* cookie, uint64_t flags,
                    long* status) noexcept {
  if (ms == nullptr) {
    if (status != nullptr) *status = kQueueStatusNoMemstruct;
    return nullptr;
  }
  // Starts as the out-of-memory code, so that code is reported if the maker fails and leaves error
  // unwritten.
  int error = QVQUEUE_ERR_NOMEM;
  // The platform maker takes flags before cookie, so the two are swapped back here.
  _queue* queue = ::qvqueue_new(ms, callbacks, flags, cookie, &error);
  if (status != nullptr) *status = queue != nullptr ? kQueueStatusOk : error;
  return queue;
}

int qvqueue_construct(_queue_memstruct* ms, _queue* queue, const _callback* callbacks, void* cookie,
                      uint64_t flags) noexcept {
  return ::qvqueue_construct(ms, queue, callbacks, flags, cookie);
}

int64_t qvqueue_getn(_queue* queue, void* buffer, int64_t n) noexcept {
  const int64_t count = ::qvqueue_getn(queue, buffer, n);
  // Only -1 is mapped: it becomes 0 ("nothing read"), while -2 for a null queue or buffer passes
  // through unchanged.
  return count == -1 ? 0 : count;
}

QVMutexHandle* CreateUnnamedHandle(Quorvane::_qvmutex kind, bool recursive) noexcept {
  try {
    return QVThreadsFactory().CreateUnnamedHandle(kind, recursive);
  } catch (...) {
    return nullptr;
  }
}

namespace {
// The smart pointer over a handle just made (none: an empty pointer). Both
// handles stay owned here until the smart pointer has taken them.
QVSmartPointer<QVMutexHandle> Shared(std::unique_ptr<QVMutexHandle> handle) noexcept {
  std::unique_ptr<QVMutexHandle> share_lock(CreateUnnamedHandle(Quorvane::QVInProcessMutex, false));
  if (handle == nullptr || share_lock == nullptr) return {};
  try {
    QVSmartPointer<QVMutexHandle> pointer(handle.get(), share_lock.get());
    // Ownership is released only after the pointer was built; if construction throws, both
    // unique_ptrs still delete their handles.
    handle.release();
    share_lock.release();
    return pointer;
  } catch (...) {
    return {};
  }
}
}  // namespace

QVSmartPointer<QVMutexHandle> CreateUnnamedHandlePointer(Quorvane::_qvmutex kind,
                                                         bool recursive) noexcept {
  return Shared(std::unique_ptr<QVMutexHandle>(CreateUnnamedHandle(kind, recursive)));
}

QVSmartPointer<QVMutexHandle> CreateLinkLockPointer() noexcept {
  try {
    // make_unique may throw std::bad_alloc, which the catch turns into an empty pointer.
    return Shared(std::make_unique<Quorvane::QVTurnMutexHandle>());
  } catch (...) {
    return {};
  }
}

QVCondition* CreateUnnamedCondition(Quorvane::_qvcondition kind) noexcept {
  try {
    return QVThreadsFactory().CreateUnnamedCondition(kind);
  } catch (...) {
    return nullptr;
  }
}

bool initThreadModule() noexcept {
  try {
    return Quorvane::initThreadModule();
  } catch (...) {
    return false;
  }
}

}  // namespace qvplatform
