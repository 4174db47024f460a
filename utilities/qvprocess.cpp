#include "utilities/qvprocess.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>


#include "utilities/platform/qvchildend.h"
#include "utilities/platform/qvfamilyend.h"
#include "utilities/platform/qvprocessend.h"
#include "utilities/qvchildendwatch.h"
#include "utilities/qvchildreaper.h"
#include "utilities/qvexception.h"
#include "utilities/qvfilemanager.h"
#include "utilities/qvhostsigpipe.h"
#include "utilities/qvsignalhandlermanager.h"
#include "utilities/qvthreads.h"

namespace Quorvane {

namespace {

constexpr char kSourceFile[] = "utilities/qvprocess";

[[noreturn]] void Fail(const char* message, unsigned int line, qvexceptiontype type, int code) {
  throw QVException(message, kSourceFile, line, type, code);
}

void DrainPipe(int fd) {
  char buffer[64];
  while (read(fd, buffer, sizeof buffer) > 0) {
  }
}

// The child's part of a launch: "exec " + command through /bin/sh. It stays
// in the host's job: on a terminal it is no background job that reading or
// writing there would stop. It keeps what its own children leave behind, so
// that the end of its link finds every process it started.
void RunShell(void* shellCommand) {
  platform::KeepOrphanedDescendants();
  QVFileManager().closeFileReferences();
  QVRestoreHostSigpipeInChild();
  execl("/bin/sh", "sh", "-c", static_cast<const char*>(shellCommand), static_cast<char*>(nullptr));
  _exit(1);
}

}  // namespace

int QVProcess::launch(QVString command) {
  detail::QVUniqueFd end;
  return launch(std::move(command), &end);
}

int QVProcess::launch(QVString command, detail::QVUniqueFd* end) {
  const QVString shellCommand = QVString("exec ") + command;

  int descriptor = -1;
  const pid_t child =
      platform::ForkWithEndDescriptor(&RunShell, const_cast<char*>(shellCommand.c_str()), &descriptor);
  if (child < 0) Fail("fork error", __LINE__, qvexceptiontype::systemCallFailed, errno);
  end->reset(descriptor);

  // Launched, whatever the child does next: the caller found the program
  // and found it executable before. One that the shell then cannot run, or
  // that ends at once, is left unreaped, and its link learns of its end as
  // of a later one. No look in the first moments: what it would see
  // depends on how fast the child runs.
  return child;
}

int QVProcess::currentProcessId() { return static_cast<int>(getpid()); }

bool QVProcess::processIsAliveQ(int id) {
  if (id < 1) return false;
  if (kill(id, 0) != 0 && errno != EPERM) return false;
  // A process that has ended keeps its id until its parent reaps it, but it
  // runs no more: a peer that waits for it would wait for ever.
  return !platform::ProcessEndedUnreapedQ(id);
}

bool QVProcess::tryWait(int id) {
  if (id < 1) return true;
  if (kill(id, 0) != 0 && errno != EPERM) return true;
  int status = 0;
  pid_t result;
  do {
    result = waitpid(id, &status, WNOHANG);
  } while (result < 0 && errno == EINTR);
  if (result == id) return (status & 0x7f) != 0x7f;
  return result < 0 && errno == ECHILD;
}

QVProcessManager::QVProcessManager()
    : processTable(new std::set<int>, CreateUnnamedMutexHandle(QVInProcessMutex)) {
  processTableLock = QVThreadsFactory().CreateUnnamedHandle(QVInProcessMutex, false);
  int ends[2];
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    const int err = errno;
    delete processTableLock;
    Fail("Pipe error.", __LINE__, qvexceptiontype::systemCallFailed, err);
  }
  wakeReadFd = ends[0];
  wakeWriteFd.store(ends[1]);
}

QVProcessManager::~QVProcessManager() {
  try {
    if (!stopProcessWatchThread.load()) StopWatchThread();
  } catch (...) {
    // Nothing may leave a destructor; the thread object below joins anyway.
  }
  // Never stopped (a manager that goes without the last environment's end):
  // its children are reaped all the same, without waiting for them here.
  HandOverTrackedProcesses(std::chrono::milliseconds(0));
  delete processWatchThread;
  const int writeEnd = wakeWriteFd.exchange(-1);
  if (writeEnd >= 0) close(writeEnd);
  if (wakeReadFd >= 0) close(wakeReadFd);
  delete processTableLock;
}

void QVProcessManager::trackProcess(int id, int descriptor) {
  if (QVChildReaper::keep(id, descriptor, this, false)) return;
  QVSignalHandlerManager::needChildSignal();
  QVMutex guard(processTableLock);
  processTable->insert(id);
  // Decided under the lock, so two first children start one watch thread.
  if (!processWatchThreadRunning.load()) {
    launchProcessWatchThread();
  } else {
    // The child may have ended already, its signal spent on a pass that did
    // not know it yet: without a pass now it would wait for the next sweep.
    signalUpdateAllTheStatus();
  }
}

void QVProcessManager::launchProcessWatchThread() {
  processWatchThreadRunning.store(true);
  try {
    processWatchThread = caught([this] { Thread1(); });
  } catch (...) {
    processWatchThreadRunning.store(false);
    throw;
  }
}

void QVProcessManager::signalUpdateAllTheStatus() noexcept {
  const int savedErrno = errno;
  const int writeEnd = wakeWriteFd.load();
  // A full pipe already holds a wake-up; the write end never blocks.
  if (processWatchThreadRunning.load() && writeEnd >= 0) (void)!write(writeEnd, "c", 1);
  errno = savedErrno;
}

void QVProcessManager::StopWatchThread() {
  QVThread* thread = nullptr;
  {
    QVMutex guard(processTableLock);
    if (!processWatchThreadRunning.load()) return;
    thread = processWatchThread;
    processWatchThread = nullptr;
  }
  stopProcessWatchThread.store(true);
  const int writeEnd = wakeWriteFd.load();
  if (writeEnd >= 0) (void)!write(writeEnd, "s", 1);
  if (thread != nullptr) thread->Join();
  delete thread;
  processWatchThreadRunning.store(false);
}

void QVProcessManager::stopTrackingAllProcesses() {
  StopWatchThread();
  // Stays set: a watch thread started later on this manager ends at once.
  stopProcessWatchThread.store(true);
  // The links are closed by now, so the children are ending: each is reaped
  // here or, once the bound has passed, by the last keeper of children.
  HandOverTrackedProcesses(QVChildReaper::kEndingBound);
}

void QVProcessManager::HandOverTrackedProcesses(std::chrono::milliseconds bound) noexcept {
  std::set<int> left;
  try {
    internalUpdateAllTheStatus();
    QVMutex guard(processTableLock);
    left.swap(*processTable);
  } catch (...) {
  }
  for (int id : left) QVChildReaper::handOver(id);
  QVChildReaper::handOverAll(this);
  QVChildReaper::settle(bound);
}

void QVProcessManager::internalUpdateAllTheStatus() {
  QVMutex guard(processTableLock);
  for (auto it = processTable->begin(); it != processTable->end();) {
    if (QVProcess::tryWait(*it)) {
      QVChildEndWatch::childReaped(*it);
      it = processTable->erase(it);
    } else {
      ++it;
    }
  }
}

void* QVProcessManager::Thread1() {
  QVThreadsFactory::SetThisThreadName("ProcessManager-WatchThread");
  try {
    while (!stopProcessWatchThread.load()) {
      internalUpdateAllTheStatus();
      pollfd entry{wakeReadFd, POLLIN, 0};
      const int ready = poll(&entry, 1, kWatchIntervalSeconds * 1000);
      if (ready > 0) DrainPipe(wakeReadFd);
    }
  } catch (const QVException&) {
    // Ends quietly; the running flag stays set, so no second thread starts.
  }
  return nullptr;
}

void QVProcessManager::print(std::ostream& os) const {
  QVMutex guard(processTableLock);
  os << "<QVProcessManager><processTable><table>";
  for (int id : *processTable) os << "<entry><processId>" << id << "</processId></entry>";
  os << "</table></processTable><processTableLock>" << static_cast<const void*>(processTableLock)
     << "</processTableLock><processTableWatchThreadCondition>" << wakeReadFd
     << "</processTableWatchThreadCondition><processWatchThread>"
     << static_cast<const void*>(processWatchThread) << "</processWatchThread><processWatchThreadRunning>"
     << (processWatchThreadRunning.load() ? 1 : 0)
     << "</processWatchThreadRunning><stopProcessWatchThread>"
     << (stopProcessWatchThread.load() ? 1 : 0) << "</stopProcessWatchThread></QVProcessManager>";
}

std::ostream& operator<<(std::ostream& os, const QVProcessManager& manager) {
  manager.print(os);
  return os;
}

}  // namespace Quorvane
