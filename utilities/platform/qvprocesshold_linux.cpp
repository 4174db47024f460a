// Linux: each thread is traced (PTRACE_SEIZE) and interrupted. The stop of a
// traced thread belongs to its tracer, the thread that traced it: when that
// thread ends (with its process, killed or not) the system detaches it, and
// it runs on from where it stood. It is not killed then (no
// PTRACE_O_EXITKILL): a program that runs on finds its host gone and removes
// what it made, which one killed would leave behind.
// A traced thread's stops and its end are reported to this process's waits
// as well; an ended one stays until collected here (or by any wait of this
// process that meets it first), and only then goes on to its parent.
#include <dirent.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "utilities/platform/qvprocesshold.h"
#include "utilities/platform/qvchildend.h"
#include "utilities/platform/qvprocessend.h"

namespace Quorvane::platform {

namespace {

// A stop lands when the thread next runs; one in an uninterruptible wait
// may take longer, and is then taken as it stands.
constexpr auto kStopBound = std::chrono::milliseconds(200);
constexpr auto kStopLookEvery = std::chrono::microseconds(100);

// Reports a wait may meet before the end: the trap of the interrupt, a
// signal's stop.
constexpr int kReportsBeforeTheEnd = 4;

constexpr int kThreadCountField = 17;

long Trace(__ptrace_request request, int thread) {
  long result;
  // The call does not block, but a supervisor of system calls can make it
  // wait, and a signal then interrupts it.
  while ((result = ptrace(request, thread, nullptr, nullptr)) < 0 && errno == EINTR) {
  }
  return result;
}

// Stopped, ended, or gone.
bool ThreadStillQ(int thread) {
  char state = 0;
  long parent = 0;
  return !ReadProcessStat(thread, 1, &state, &parent) || std::strchr("TtZXx", state) != nullptr;
}

struct CloseFolder {
  void operator()(DIR* folder) const { closedir(folder); }
};

std::vector<int> ThreadsOf(int process) {
  std::vector<int> threads;
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%d/task", process);
  const std::unique_ptr<DIR, CloseFolder> folder(opendir(path));
  if (!folder) return threads;  // gone
  while (const dirent* entry = readdir(folder.get())) {
    char* end = nullptr;
    const long thread = std::strtol(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0' && thread > 0) threads.push_back(static_cast<int>(thread));
  }
  return threads;
}

bool ThreadOfQ(int process, int thread) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/task/%d", process, thread);
  return access(path, F_OK) == 0;
}

// True once the wait met the thread's end (or nothing of it is left to this
// process); false while it has not ended.
bool CollectThread(idtype_t type, id_t which) {
  for (int report = 0; report < kReportsBeforeTheEnd; ++report) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    int result;
    // Among the calling thread's own tracees and children only: a thread
    // collected meanwhile by another wait may have left its id to a child of
    // another thread.
    while ((result = waitid(type, which, &info, WEXITED | WNOHANG | __WALL | __WNOTHREAD)) < 0 && errno == EINTR) {
    }
    if (result < 0) return true;  // collected by another wait of this process
    if (info.si_pid == 0) return false;
    if (EndReportQ(info.si_code)) return true;
  }
  return false;
}

// A detach takes a thread only while it stands in a stop of the trace: one
// still running (the stop asked for has not landed yet) is interrupted and
// let go once stopped. One that does not stop by then (an uninterruptible
// wait) stays traced until this thread ends; one that has ended, until it
// is collected.
void Release(int thread, ProcessHolds::Clock::time_point until) {
  if (Trace(PTRACE_DETACH, thread) == 0 || errno != ESRCH) return;
  if (Trace(PTRACE_INTERRUPT, thread) != 0) return;  // not traced here, or gone
  while (!ThreadStillQ(thread) && ProcessHolds::Clock::now() < until) std::this_thread::sleep_for(kStopLookEvery);
  (void)Trace(PTRACE_DETACH, thread);
}

// The process the descriptor names lives on though its first thread has
// ended.
bool FirstThreadEndedQ(int id, int descriptor) {
  char state = 0;
  long threads = 0;
  return ReadProcessStat(id, kThreadCountField, &state, &threads) && state == 'Z' && threads > 1 &&
         SignalThroughDescriptor(descriptor, 0);
}

}  // namespace

ProcessHolds::~ProcessHolds() {
  // Killed ones are past any stop; one still stopped (held, but never
  // killed) runs on.
  const auto until = Clock::now() + kStopBound;
  for (const Held& held : held_) {
    if (!held.collected) Release(held.thread, until);
  }
}

bool ProcessHolds::holdThread(int process, int descriptor, int thread) {
  held_.reserve(held_.size() + 1);  // the one way to fail, before the thread is held
  if (Trace(PTRACE_SEIZE, thread) != 0) return false;
  // Taken by its id: one that ended and was collected before may have left
  // it to another. Traced, it keeps the id until collected here, so a look
  // now tells which it was.
  const bool ours = thread == process ? SignalThroughDescriptor(descriptor, 0) : ThreadOfQ(process, thread);
  if (!ours) {
    Release(thread, Clock::now() + kStopBound);
    return false;
  }
  held_.push_back({process, thread, false});
  (void)Trace(PTRACE_INTERRUPT, thread);
  return true;
}

bool ProcessHolds::threadHeldQ(int thread) const noexcept {
  // A collected one has left its id to whichever thread takes it next.
  return std::any_of(held_.begin(), held_.end(),
                     [&](const Held& held) { return held.thread == thread && !held.collected; });
}

bool ProcessHolds::heldQ(int id) const noexcept {
  return std::any_of(held_.begin(), held_.end(), [&](const Held& held) { return held.process == id; });
}

void ProcessHolds::awaitStill(int process, Clock::time_point deadline) const {
  const auto until = std::min(Clock::now() + kStopBound, deadline);
  for (const Held& held : held_) {
    if (held.process != process) continue;
    while (!ThreadStillQ(held.thread) && Clock::now() < until) std::this_thread::sleep_for(kStopLookEvery);
  }
}

bool ProcessHolds::hold(int id, int descriptor, Clock::time_point deadline) {
  // A first thread that has ended cannot be traced, and the process lives
  // on in its other threads: those are held.
  if (!holdThread(id, descriptor, id) && !FirstThreadEndedQ(id, descriptor)) return false;
  // A thread not yet stopped may start others: the threads are listed again
  // once those held stand still, until a list shows none new.
  for (;;) {
    bool grew = false;
    for (const int thread : ThreadsOf(id)) {
      if (threadHeldQ(thread)) continue;
      // A thread that execs waits, holding the process's exec lock, until
      // every other thread has been collected, those held here included;
      // a trace waits for that lock. Those ended are collected first.
      (void)collectEnded(id, descriptor, false);
      // One that refuses alone (gone meanwhile) is left.
      if (holdThread(id, descriptor, thread)) grew = true;
    }
    awaitStill(id, deadline);
    if (!grew || Clock::now() >= deadline) return heldQ(id);
  }
}

bool ProcessHolds::collectEnded(int id, int descriptor, bool collectFirst) noexcept {
  bool othersHeld = false;
  for (Held& held : held_) {
    if (held.process != id || held.collected || held.thread == id) continue;
    held.collected = CollectThread(P_PID, static_cast<id_t>(held.thread));
    othersHeld = othersHeld || !held.collected;
  }
  // A child of the caller's leaves the trace when it is reaped, by whoever;
  // so does one that has come to this process meanwhile (a subreaper's),
  // which a collect here would reap.
  if (!collectFirst || othersHeld) return othersHeld;
  char state = 0;
  long parent = 0;
  if (ReadProcessStat(id, 1, &state, &parent) && parent == getpid()) return false;
  for (Held& held : held_) {
    if (held.process == id && !held.collected && held.thread == id) {
      held.collected = CollectThread(P_PIDFD, static_cast<id_t>(descriptor));
    }
  }
  return false;
}

}  // namespace Quorvane::platform
