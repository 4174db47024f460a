/*
 * Implements the factory that makes locks, conditions and threads, together with QVThread and
 * QVSmartMutex. In-process kinds are built directly, while unnamed objects of a named kind get
 * random names through MakeUnderRandomName until one can be made. A QVThread starts with
 * asynchronous signals blocked, and its destructor joins it unless the thread is destroying
 * itself. The smart-pointer helpers pair each new handle with a fresh in-process mutex.
 * QVSmartMutex locks its handle on construction and unlocks it on destruction.
 */
#include "utilities/qvthreads.h"

#include "utilities/platform/qvthreadname.h"
#include "utilities/qvdescriptorconditions.h"
#include "utilities/qvplatformthreads.h"
#include "utilities/qvpthreadcondition.h"
#include "utilities/qvrandomstring.h"

namespace Quorvane {

namespace {
constexpr char kSourceFile[] = "utilities/qvthreads";
constexpr char kPlatformSourceFile[] = "utilities/qvplatformthreads";

// Draws names of growing length until make gives an object: 16 names for each
// length from 6 to 56. A refusal of the system (type 4) tries the next name;
// any other exception goes to the caller.
template <typename Make>
auto MakeUnderRandomName(Make make) -> decltype(make(QVString())) {
  // Lengths 6 through 56 give 51 lengths, so at most 51 × 16 = 816 names are drawn before giving
  // up.
  for (unsigned long length = 6; length <= 56; ++length) {
    for (int tries = 0; tries < 16; ++tries) {
      const QVString name = *QVRandomString(length).string();
      try {
        // A null result counts like a refusal, and the next name is drawn.
        if (auto* made = make(name)) return made;
      } catch (const QVException& error) {
        if (error.getType() != qvexceptiontype::systemCallFailed) throw;
      }
    }
  }
  return nullptr;
}
}  // namespace

QVMutexHandle* QVThreadsFactory::CreateUnnamedHandle(_qvmutex kind, bool recursive) {
  // An in-process mutex needs no name, so no names are drawn for it.
  if (kind == QVInProcessMutex) {
    return new QVPthreadMutexHandle(recursive);
  }
  // Only the named kind yields a handle. For any other kind, every one of the 816 names gives
  // null, and the result is nullptr. The recursive flag is not used on this path.
  return MakeUnderRandomName([kind](const QVString& name) -> QVMutexHandle* {
    if (kind == QVNamedMutex) return new QVFileLockingMutexHandle(name);
    return nullptr;
  });
}

// Always asks for a named lock, with the flag passed as recursive.
QVMutexHandle* QVThreadsFactory::CreateUnnamedHandle(bool flag) {
  return CreateUnnamedHandle(QVNamedMutex, flag);
}

QVMutexHandle* QVThreadsFactory::CreateHandle(const QVString& name, _qvmutex kind,
                                              bool recursive) {
  switch (kind) {
    case QVInProcessMutex:
      return new QVPthreadMutexHandle(recursive);
    case QVNamedMutex:
      return new QVFileLockingMutexHandle(name);
    default:
      return nullptr;
  }
}

// The flag is ignored; the result is always a file lock under the given name.
QVMutexHandle* QVThreadsFactory::CreateHandle(const QVString& name, bool /*flag*/) {
  return new QVFileLockingMutexHandle(name);
}

QVCondition* QVThreadsFactory::CreateCondition(const QVString& name, _qvcondition kind) {
  switch (kind) {
    case QVFifoConditionType:
      return new QVFifoCondition(name, QVCREATE);
    case QVPipeConditionType:
      return new QVPipeCondition();
    case QVPthreadConditionType:
      return new QVPthreadCondition();
    default:
      throw QVException("Unsupported condition type.", kPlatformSourceFile, __LINE__,
                        qvexceptiontype::internalError, 0);
  }
}

// A null name becomes an empty QVString.
QVCondition* QVThreadsFactory::CreateCondition(const char* name, _qvcondition kind) {
  return CreateCondition(QVString(name == nullptr ? "" : name), kind);
}

QVCondition* QVThreadsFactory::CreateCondition(const QVString& name) {
  return new QVFifoCondition(name, QVCREATE);
}

QVCondition* QVThreadsFactory::OpenCondition(const QVString& name, _qvcondition kind) {
  switch (kind) {
    case QVFifoConditionType:
      return new QVFifoCondition(name, QVOPEN);
    case QVPthreadConditionType:
      return new QVPthreadCondition();
    case QVPipeConditionType:
      throw QVException("Pipe mode argument cannot be QVOPEN.", kPlatformSourceFile, __LINE__,
                        qvexceptiontype::badArgument, 0);
    default:
      throw QVException("Unsupported condition type", kPlatformSourceFile, __LINE__,
                        qvexceptiontype::internalError, 0);
  }
}

// A name is drawn even for the pipe and pthread kinds, which do not use it, so the first try
// returns. A FIFO that the system refuses (type 4) moves on to a longer or different name. An
// unsupported kind throws type internalError straight to the caller.
QVCondition* QVThreadsFactory::CreateUnnamedCondition(_qvcondition kind) {
  return MakeUnderRandomName(
      [this, kind](const QVString& name) { return CreateCondition(name.c_str(), kind); });
}

QVCondition* QVThreadsFactory::CreateUnnamedCondition() {
  return CreateUnnamedCondition(QVFifoConditionType);
}

QVThread* QVThreadsFactory::CreateThread(void* (*function)(void*), void* argument) {
  return new QVThread(function, argument);
}

QVThread* QVThreadsFactory::CreateThread(QVThreadableObject* object) {
  // RunThreadableObject swallows the object's exceptions, so a failing body ends only its own
  // thread.
  return new QVThread(&RunThreadableObject, object);
}

void QVThreadsFactory::SetThisThreadName(std::string_view name) noexcept { QVThread::SetName(name); }

QVThread::QVThread(void* (*function)(void*), void* argument) {
  if (function == nullptr) {
    throw QVException("Thread function argument cannot be a NULL pointer.", kSourceFile, __LINE__,
                      qvexceptiontype::internalError, 0);
  }
  try {
    // The function's return value is discarded.
    thread = StartMasked([function, argument] { function(argument); });
  } catch (const std::system_error& error) {
    throw QVException("Error spawning QVThread", kSourceFile, __LINE__,
                      qvexceptiontype::systemCallFailed, error.code().value());
  }
}

QVThread::~QVThread() {
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();  // a thread that frees its own object cannot wait for itself
    return;
  }
  // Join may throw, but a destructor must not, so the exception is dropped.
  try {
    Join();
  } catch (const QVException&) {
  }
}

void QVThread::Join() {
  // joined is set only after a successful join, so a Join that throws may be tried again.
  if (joined.load()) return;
  try {
    if (thread.joinable()) thread.join();
  } catch (const std::system_error& error) {
    throw QVException("Error joining QVThread", kSourceFile, __LINE__,
                      qvexceptiontype::systemCallFailed, error.code().value());
  }
  joined.store(true);
}

void QVThread::SetName(std::string_view name) noexcept {
  platform::SetCurrentThreadName(threadNamePrefix, name);
}

QVSmartPointer<QVMutexHandle> QVThreadsFactory::CreateHandlePointer(const QVString& name,
                                                                    _qvmutex kind) {
  QVMutexHandle* handle = CreateHandle(name, kind, false);
  // A failed make gives an empty pointer, not one that wraps null.
  if (handle == nullptr) return {};
  // Each smart pointer gets its own non-recursive in-process mutex as its second argument.
  return QVSmartPointer<QVMutexHandle>(handle, CreateUnnamedHandle(QVInProcessMutex, false));
}

QVSmartPointer<QVMutexHandle> QVThreadsFactory::CreateUnnamedHandlePointer(_qvmutex kind,
                                                                           bool recursive) {
  QVMutexHandle* handle = CreateUnnamedHandle(kind, recursive);
  if (handle == nullptr) return {};
  return QVSmartPointer<QVMutexHandle>(handle, CreateUnnamedHandle(QVInProcessMutex, false));
}

QVMutexHandle* CreateUnnamedMutexHandle(_qvmutex kind) {
  QVThreadsFactory factory;
  return factory.CreateUnnamedHandle(kind, false);
}

QVSmartMutex::QVSmartMutex(const QVSmartPointer<QVMutexHandle>& handle) : handle_(handle) {
  if (handle_.get() == nullptr) {
    throw QVException("Argument cannot be NULL.", kSourceFile, __LINE__,
                      qvexceptiontype::badArgument, 0);
  }
  // The lock is taken only when the pointer owns its object and has users.
  if (UsableQ()) handle_->Lock();
}

QVSmartMutex::~QVSmartMutex() {
  // The same test as the constructor, so the handle is unlocked only where it could have been
  // locked. Unlock errors are dropped because a destructor must not throw.
  if (!UsableQ()) return;
  try {
    handle_->Unlock();
  } catch (const QVException&) {
  }
}

bool QVSmartMutex::UsableQ() const {
  return handle_.get() != nullptr && handle_.useCount() > 0 && handle_.ownsObjectQ();
}

}  // namespace Quorvane
