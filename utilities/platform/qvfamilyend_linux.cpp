// Linux: a member's children are found in /proc by their parent's id. A
// descriptor is opened for each, and its parent read again afterwards: only
// a child of the member can hold that id then, whatever the member reaped
// meanwhile. Every member is held still (qvprocesshold.h) before its
// children are listed, and none is killed before all are held: a child that
// dies with its parent (PR_SET_PDEATHSIG) would otherwise go with it, and its
// own children, handed to another parent, would escape. The kills then go
// from the last found to the first, children before their parents. A caller
// that dies meanwhile leaves the family running, not stopped.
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
#include "utilities/platform/qvprocesshold.h"

namespace Quorvane::platform {

namespace {

using Clock = std::chrono::steady_clock;

// A stop lands when the process next runs; one in an uninterruptible wait
// may take longer, and is then listed as it stands.
constexpr auto kStopBound = std::chrono::milliseconds(200);
constexpr auto kStopLookEvery = std::chrono::microseconds(100);

constexpr int kParentField = 1;

bool ReadParent(int id, char* state, long* parent) { return ReadProcessStat(id, kParentField, state, parent); }

// Stopped, ended, or gone: it starts nothing more and reaps nothing.
bool StillQ(int id) {
  char state = 0;
  long parent = 0;
  return !ReadParent(id, &state, &parent) || std::strchr("TtZXx", state) != nullptr;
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

  const std::vector<Member>& members() const { return members_; }

  // Adds the process with that id when it is the parent's child: the
  // descriptor opened first, then the parent read, so that the descriptor
  // names a child of that parent, or a process that has ended.
  void adopt(int id, int parent) {
    for (const Member& member : members_) {
      if (member.id == id) return;
    }
    members_.reserve(members_.size() + 1);  // the one way to fail, before anything is held
    int err = 0;
    const int descriptor = OpenChildEndDescriptor(id, &err);
    if (descriptor < 0) return;
    char state = 0;
    long parentNow = 0;
    if (!ReadParent(id, &state, &parentNow) || parentNow != parent) {
      close(descriptor);
      return;
    }
    members_.push_back({id, descriptor});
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

void AwaitStill(int id, Clock::time_point deadline) {
  const auto until = std::min(Clock::now() + kStopBound, deadline);
  while (!StillQ(id) && Clock::now() < until) std::this_thread::sleep_for(kStopLookEvery);
}

// The numeric entries of a folder of /proc, each given to the visitor.
template <typename Visit>
void ForEachId(const char* path, Visit visit) {
  const Folder folder(opendir(path));
  if (!folder) return;  // gone: nothing left in it
  while (const dirent* entry = readdir(folder.get())) {
    char* end = nullptr;
    const long id = std::strtol(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0' && id > 0) visit(static_cast<int>(id));
  }
}

// The children of a process, as the system lists them thread by thread, or,
// where it keeps no such lists, as a look through all of /proc finds them.
std::vector<int> ChildrenOf(int id) {
  std::vector<int> children;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%ld/children", static_cast<long>(syscall(SYS_gettid)));
  if (access(path, R_OK) != 0) {
    ForEachId("/proc", [&](int other) {
      char state = 0;
      long parent = 0;
      if (ReadParent(other, &state, &parent) && parent == id) children.push_back(other);
    });
    return children;
  }
  std::snprintf(path, sizeof path, "/proc/%d/task", id);
  ForEachId(path, [&](int thread) {
    char listPath[64];
    std::snprintf(listPath, sizeof listPath, "/proc/%d/task/%d/children", id, thread);
    const File list(std::fopen(listPath, "re"));
    int child = 0;
    while (list && std::fscanf(list.get(), "%d", &child) == 1) children.push_back(child);
  });
  return children;
}

bool EndedQ(int descriptor, long microseconds) {
  QVDescriptorWait entry{descriptor, 0, false, 0};
  return WaitForDescriptors(&entry, 1, microseconds) > 0 && entry.readable;
}

// Holds the member still and each of its children by a descriptor: true
// then. Where the system refuses a hold, the member is stopped only when it
// has children, and must be killed at once (false): a caller that dies now
// leaves it stopped. A child it starts between that look and its kill leaves
// the family.
bool Walk(Family& family, ProcessHolds& holds, const Member& member, Clock::time_point deadline) {
  const bool held = holds.hold(member.id, member.descriptor, deadline);
  if (!held) {
    if (ChildrenOf(member.id).empty()) return false;
    SignalThroughDescriptor(member.descriptor, SIGSTOP);
    AwaitStill(member.id, deadline);
  }
  // One that has ended has no children left: they have another parent now.
  if (EndedQ(member.descriptor, 0)) return held;
  for (const int child : ChildrenOf(member.id)) family.adopt(child, member.id);
  return held;
}

// Waits for the member's end; a held one ends only once its threads are
// collected, which the wait does as they end.
bool AwaitEnd(ProcessHolds& holds, const Member& member, bool child, Clock::time_point deadline) {
  constexpr long kCollectEvery = 1000;  // microseconds
  for (;;) {
    const long left = static_cast<long>(
        std::max<long long>(0, std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count()));
    const bool othersHeld = holds.collectEnded(member.id, member.descriptor, false);
    if (EndedQ(member.descriptor, othersHeld ? std::min(left, kCollectEvery) : left)) break;
    if (left == 0) return false;
  }
  holds.collectEnded(member.id, member.descriptor, !child);
  return true;
}

}  // namespace

bool EndChildAndDescendants(int descriptor, int child, long milliseconds) noexcept {
  if (descriptor < 0) return false;
  const int savedErrno = errno;
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::milliseconds(milliseconds);
  // Half the bound for the walk, the rest for the ends.
  const auto walkDeadline = start + std::chrono::milliseconds(milliseconds / 2);
  bool ended = true;
  // Reaped by whoever: its id, and its children's parent, may be anyone's now.
  if (!SignalThroughDescriptor(descriptor, 0)) {
    ended = errno == ESRCH || EndedQ(descriptor, 0);
    errno = savedErrno;
    return ended;
  }
  try {
    Family family(descriptor, child);
    ProcessHolds holds;
    // The family grows as it is walked: each member by index, copied.
    for (size_t i = 0; i < family.members().size(); ++i) {
      const Member member = family.members()[i];
      bool held = false;
      try {
        // Past the bound the rest go unheld, their children unlisted.
        if (Clock::now() < walkDeadline) held = Walk(family, holds, member, walkDeadline);
      } catch (...) {
        // Out of memory midway: what is held goes with the others.
        held = holds.heldQ(member.id);
      }
      if (!held) SignalThroughDescriptor(member.descriptor, SIGKILL);
    }
    // Children before their parents.
    for (size_t i = family.members().size(); i-- > 0;) {
      if (holds.heldQ(family.members()[i].id)) SignalThroughDescriptor(family.members()[i].descriptor, SIGKILL);
    }
    // In the order of the kills: a parent may wait for its children's ends
    // (a namespace's first process waits for every process in it), and a
    // held child's end reaches its parent only once collected here.
    for (size_t i = family.members().size(); i-- > 0;) {
      ended = AwaitEnd(holds, family.members()[i], i == 0, deadline) && ended;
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
