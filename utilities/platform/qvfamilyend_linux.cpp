// Linux: the descendants are found in /proc by their parent's id. A process
// whose parent is stopped cannot be reaped, so its id names it for as long as
// the family is being collected; a descriptor opened for it, and its parent
// read again afterwards, makes sure the descriptor names that process.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "utilities/platform/qvfamilyend.h"
#include "utilities/platform/qvchildend.h"
#include "utilities/platform/qvpoll.h"
#include "utilities/platform/qvprocessend.h"

namespace Quorvane::platform {

namespace {

using Clock = std::chrono::steady_clock;

// A stop lands when the process next runs; one in an uninterruptible wait
// may take longer, and is then collected as it stands.
constexpr auto kStopBound = std::chrono::milliseconds(200);
constexpr auto kStopLookEvery = std::chrono::microseconds(100);

constexpr int kParentField = 1;

bool ReadStat(int id, char* state, long* parent) { return ReadProcessStat(id, kParentField, state, parent); }

// Stopped, ended, or gone: it starts nothing more and reaps nothing.
bool StillQ(int id) {
  char state = 0;
  long parent = 0;
  return !ReadStat(id, &state, &parent) || std::strchr("TtZXx", state) != nullptr;
}

struct Member {
  int id;
  int descriptor;
};

// The family, each member with its descriptor; the child's stays its watch's.
class Family {
 public:
  explicit Family(int descriptor, int child) { members_.push_back({child, descriptor}); }
  ~Family() {
    for (size_t i = 1; i < members_.size(); ++i) close(members_[i].descriptor);
  }
  Family(const Family&) = delete;
  Family& operator=(const Family&) = delete;

  std::vector<Member>& members() { return members_; }
  bool memberQ(long id) const {
    for (const Member& member : members_) {
      if (member.id == id) return true;
    }
    return false;
  }

  // Adds and stops the process with that id when it is a member's child:
  // true when it was added.
  bool adopt(int id) {
    if (memberQ(id)) return false;
    char state = 0;
    long parent = 0;
    if (!ReadStat(id, &state, &parent) || !memberQ(parent)) return false;
    members_.reserve(members_.size() + 1);  // the one way to fail, before anything is held
    const long descriptor = syscall(SYS_pidfd_open, static_cast<pid_t>(id), 0U);
    if (descriptor < 0) return false;
    members_.push_back({id, static_cast<int>(descriptor)});
    // Its parent stands still, so only the process read above can be a
    // member's child under that id now.
    if (!ReadStat(id, &state, &parent) || !memberQ(parent)) {
      close(static_cast<int>(descriptor));
      members_.pop_back();
      return false;
    }
    SignalThroughDescriptor(static_cast<int>(descriptor), SIGSTOP);
    return true;
  }

 private:
  std::vector<Member> members_;
};

struct CloseFolder {
  void operator()(DIR* folder) const { closedir(folder); }
};
using Folder = std::unique_ptr<DIR, CloseFolder>;
struct CloseFile {
  void operator()(FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<FILE, CloseFile>;

bool AwaitStill(int id, Clock::time_point deadline) {
  const auto until = std::min(Clock::now() + kStopBound, deadline);
  while (!StillQ(id)) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(kStopLookEvery);
  }
  return true;
}

// The children of a process, as the system lists them thread by thread;
// false when it keeps no such lists.
bool ChildrenOf(int id, std::vector<int>* children) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%ld/children", static_cast<long>(syscall(SYS_gettid)));
  if (access(path, R_OK) != 0) return false;
  std::snprintf(path, sizeof path, "/proc/%d/task", id);
  const Folder tasks(opendir(path));
  if (!tasks) return true;  // gone: no children left to it
  while (const dirent* task = readdir(tasks.get())) {
    char* end = nullptr;
    const long thread = std::strtol(task->d_name, &end, 10);
    if (end == task->d_name || *end != '\0') continue;
    char listPath[64];
    std::snprintf(listPath, sizeof listPath, "/proc/%d/task/%ld/children", id, thread);
    const File list(std::fopen(listPath, "re"));
    if (!list) continue;
    int child = 0;
    while (std::fscanf(list.get(), "%d", &child) == 1) children->push_back(child);
  }
  return true;
}

// Adds every process whose parent is a member, looking through all of /proc
// until a look finds none more, or the deadline; false when /proc cannot be
// read.
bool CollectByScan(Family& family, Clock::time_point deadline) {
  for (;;) {
    for (const Member& member : family.members()) AwaitStill(member.id, deadline);
    // A member that cannot be stopped may fork for ever.
    if (Clock::now() >= deadline) return true;
    const Folder proc(opendir("/proc"));
    if (!proc) return false;
    bool grew = false;
    while (const dirent* entry = readdir(proc.get())) {
      char* end = nullptr;
      const long id = std::strtol(entry->d_name, &end, 10);
      if (end == entry->d_name || *end != '\0' || id < 1) continue;
      grew = family.adopt(static_cast<int>(id)) || grew;
    }
    if (!grew) return true;
  }
}

// Adds every process descended from the members: each member's children are
// listed once it stands still, so the list is complete, unless the deadline
// comes first.
bool Collect(Family& family, Clock::time_point deadline) {
  std::vector<int> children;
  for (size_t i = 0; i < family.members().size(); ++i) {
    if (Clock::now() >= deadline) return true;
    const int id = family.members()[i].id;
    children.clear();
    if (!AwaitStill(id, deadline) || !ChildrenOf(id, &children)) return CollectByScan(family, deadline);
    for (const int child : children) family.adopt(child);
  }
  return true;
}

bool EndedQ(int descriptor, long microseconds) {
  QVDescriptorWait entry{descriptor, 0, false, 0};
  return WaitForDescriptors(&entry, 1, microseconds) > 0 && entry.readable;
}

}  // namespace

bool EndChildAndDescendants(int descriptor, int child, long milliseconds) noexcept {
  if (descriptor < 0) return false;
  const int savedErrno = errno;
  const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  bool ended = true;
  // Reaped by whoever: its id, and its children's parent, may be anyone's now.
  if (!SignalThroughDescriptor(descriptor, SIGSTOP)) {
    ended = errno == ESRCH || EndedQ(descriptor, 0);
    errno = savedErrno;
    return ended;
  }
  try {
    Family family(descriptor, child);
    try {
      // Half the bound for the walk, half for the ends.
      Collect(family, Clock::now() + std::chrono::milliseconds(milliseconds / 2));
    } catch (...) {
      // Out of memory midway: every member found so far is stopped, and
      // goes with the rest; none may stay stopped.
    }
    for (const Member& member : family.members()) SignalThroughDescriptor(member.descriptor, SIGKILL);
    for (const Member& member : family.members()) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
      ended = EndedQ(member.descriptor, left > 0 ? static_cast<long>(left) : 0) && ended;
    }
  } catch (...) {
    // Without memory for the family, the child at least goes.
    SignalThroughDescriptor(descriptor, SIGKILL);
    ended = EndedQ(descriptor, static_cast<long>(milliseconds) * 1000);
  }
  errno = savedErrno;
  return ended;
}

}  // namespace Quorvane::platform
