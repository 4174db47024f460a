// Linux: a member's children are found in /proc by their parent's id. A
// descriptor is opened for each, and its parent read again afterwards: only
// a child of the member can hold that id then, whatever the member reaped
// meanwhile. The launched child is a child subreaper (PR_SET_CHILD_SUBREAPER):
// a member killed before a child it started moments ago (or a member that
// dies with its parent, PR_SET_PDEATHSIG) hands its children to the launched
// child, where the next round finds them. No process is ever stopped or
// traced: a caller that dies midway leaves nothing stopped, and nothing of
// the end reaches the caller's waits but its own child's end.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "utilities/platform/qvfamilyend.h"
#include "utilities/platform/qvchildend.h"
#include "utilities/platform/qvpoll.h"
#include "utilities/platform/qvprocessend.h"

namespace Quorvane::platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kParentField = 1;
constexpr int kStartField = 19;  // clock ticks since boot

long TicksSinceBoot() {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  const long hz = sysconf(_SC_CLK_TCK);
  return static_cast<long>(now.tv_sec) * hz + static_cast<long>(now.tv_nsec / (1000000000L / hz));
}

bool EndedQ(int descriptor, long microseconds) {
  QVDescriptorWait entry{descriptor, 0, false, 0};
  return WaitForDescriptors(&entry, 1, microseconds) > 0 && entry.readable;
}

long MicrosecondsUntil(Clock::time_point deadline) {
  return static_cast<long>(
      std::max<long long>(0, std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count()));
}

struct CloseFolder {
  void operator()(DIR* folder) const { closedir(folder); }
};
struct CloseFile {
  void operator()(FILE* file) const { std::fclose(file); }
};

// The numeric entries of a folder of /proc, each given to the visitor.
template <typename Visit>
void ForEachId(const char* path, Visit visit) {
  const std::unique_ptr<DIR, CloseFolder> folder(opendir(path));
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
      if (ReadProcessStat(other, kParentField, &state, &parent) && parent == id) children.push_back(other);
    });
    return children;
  }
  std::snprintf(path, sizeof path, "/proc/%d/task", id);
  ForEachId(path, [&](int thread) {
    char listPath[64];
    std::snprintf(listPath, sizeof listPath, "/proc/%d/task/%d/children", id, thread);
    const std::unique_ptr<FILE, CloseFile> list(std::fopen(listPath, "re"));
    int child = 0;
    while (list && std::fscanf(list.get(), "%d", &child) == 1) children.push_back(child);
  });
  return children;
}

// The live descendants of the child found in one walk, parents before their
// children, each with a descriptor of its own.
class Descendants {
 public:
  Descendants() = default;
  ~Descendants() {
    for (const Member& member : members_) close(member.descriptor);
  }
  Descendants(const Descendants&) = delete;
  Descendants& operator=(const Descendants&) = delete;

  // Walks down from the child until the deadline; may throw std::bad_alloc,
  // keeping what it found. childKilled: the child is ending, and hands its
  // children on to the system as it ends.
  void walk(int child, Clock::time_point deadline, bool childKilled = false) {
    addChildrenOf(child, childKilled);
    for (size_t i = 0; i < members_.size() && Clock::now() < deadline; ++i) {
      // One that has ended has no children left: they went to the child.
      if (!EndedQ(members_[i].descriptor, 0)) addChildrenOf(members_[i].id);
    }
  }

  bool emptyQ() const { return members_.empty(); }

  void killAll() const {
    for (size_t i = members_.size(); i-- > 0;) SignalThroughDescriptor(members_[i].descriptor, SIGKILL);
  }

  bool awaitEnds(Clock::time_point deadline) const {
    bool ended = true;
    for (const Member& member : members_) ended = EndedQ(member.descriptor, MicrosecondsUntil(deadline)) && ended;
    return ended;
  }

 private:
  struct Member {
    int id;
    int descriptor;
  };

  // Each live child of that process: the descriptor opened first, then the
  // parent read, so that the descriptor names a child of that parent (or a
  // process that has ended since, which is passed over). A parent that is
  // ending may have handed the child on meanwhile: then a start no later
  // than the listing tells it is the one listed (another process could only
  // take its id after the system's ids had gone round in the same tick).
  void addChildrenOf(int parent, bool parentEnding = false) {
    const std::vector<int> listed = ChildrenOf(parent);
    const long listedAt = parentEnding ? TicksSinceBoot() : 0;
    for (const int id : listed) {
      members_.reserve(members_.size() + 1);
      int err = 0;
      const int descriptor = OpenChildEndDescriptor(id, &err);
      if (descriptor < 0) continue;
      char state = 0;
      long parentNow = 0;
      long start = 0;
      const bool known = ReadProcessStat(id, kParentField, &state, &parentNow);
      const bool ours = parentNow == parent || (parentEnding && ReadProcessStat(id, kStartField, &state, &start) &&
                                                start <= listedAt);
      if (!known || !ours || state == 'Z' || EndedQ(descriptor, 0)) {
        close(descriptor);
        continue;
      }
      members_.push_back({id, descriptor});
    }
  }

  std::vector<Member> members_;
};

}  // namespace

void KeepOrphanedDescendants() noexcept {
  const int savedErrno = errno;
  (void)prctl(PR_SET_CHILD_SUBREAPER, 1L, 0L, 0L, 0L);
  errno = savedErrno;
}

bool EndChildAndDescendants(int descriptor, int child, long milliseconds) noexcept {
  if (descriptor < 0) return false;
  const int savedErrno = errno;
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::milliseconds(milliseconds);
  const auto roundsDeadline = start + std::chrono::milliseconds(milliseconds / 2);
  // Reaped by whoever: its id, and its children's parent, may be anyone's now.
  if (!SignalThroughDescriptor(descriptor, 0)) {
    const bool ended = errno == ESRCH || EndedQ(descriptor, 0);
    errno = savedErrno;
    return ended;
  }
  bool ended = true;
  // An ended child has handed its children to the system already.
  while (!EndedQ(descriptor, 0)) {
    Descendants found;
    bool whole = true;
    try {
      found.walk(child, roundsDeadline);
    } catch (...) {
      // Without memory for the whole walk, what it found goes all the same.
      whole = false;
    }
    if (whole && found.emptyQ()) break;
    found.killAll();
    // What they started meanwhile has come to the child by their ends.
    ended = found.awaitEnds(roundsDeadline) && ended;
    if (!whole || Clock::now() >= roundsDeadline) {
      ended = false;
      break;
    }
  }
  SignalThroughDescriptor(descriptor, SIGKILL);
  // Killed, the child starts nothing more (a start under way fails), but
  // what it started since the last look is its own until its end hands it
  // to the system: looked for once more at once, it goes too.
  {
    Descendants late;
    try {
      late.walk(child, deadline, true);
    } catch (...) {
      ended = false;
    }
    late.killAll();
    ended = late.awaitEnds(deadline) && ended;
  }
  ended = EndedQ(descriptor, MicrosecondsUntil(deadline)) && ended;
  // Reaped here, so that no wait of the caller's meets it once this returns.
  if (ended) (void)ReapChildIfEnded(descriptor, child);
  errno = savedErrno;
  return ended;
}

}  // namespace Quorvane::platform
