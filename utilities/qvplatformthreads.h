// Lock kinds over the operating system's primitives.
#pragma once

#include <pthread.h>
#include <sys/types.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "utilities/qvsyncobject.h"
#include "utilities/qvthreadprimitives.h"

namespace Quorvane {

// In-process mutex over a POSIX thread mutex, optionally recursive.
class QVPthreadMutexHandle : public QVMutexHandle, public QVUnixSyncObject {
 public:
  explicit QVPthreadMutexHandle(bool recursive);
  ~QVPthreadMutexHandle() override;

  bool Lock() override;
  bool Unlock() override;

 private:
  pthread_mutex_t mutex_;
};

// Named cross-process mutex: an exclusive flock on a lock file in the sync
// directory. Every handle opens the file itself, so two handles on one name
// exclude each other within one process as well as across processes. The
// threads that share one handle share its file lock too: they take turns on
// the handle first. Its holder locking again returns at once, and one Unlock
// lets go, as for the file lock.
//
// The file is removed by the last handle that uses it, and never while another
// uses it (each handle marks it in use while it lives, utilities/
// qvsharedfileusage.h), so a name keeps meaning one lock for as long as any
// handle in any process holds it. Files left by processes that died are left
// to the record clean-up, which removes those no one uses.
class QVFileLockingMutexHandle : public QVMutexHandle, public QVUnixSyncObject {
 public:
  explicit QVFileLockingMutexHandle(const QVString& name);
  ~QVFileLockingMutexHandle() override;

  // Throw type 4 when the system refuses.
  bool Lock() override;
  bool Unlock() override;

  const QVString& getName() const { return name; }
  const QVString& getPath() const { return path; }

 private:
  // The file lock alone in a forked child: the turn may have been held there
  // by a thread the child does not have.
  bool TakeTurnsQ() const { return getpid() == owner; }

  int fd = -1;
  pid_t owner = getpid();  // a forked child's copy never removes the file
  QVString path;
  QVString name;
  std::mutex turnLock;
  std::condition_variable turnFree;
  std::thread::id holder;  // under turnLock; none while no thread holds the handle
};

}  // namespace Quorvane
