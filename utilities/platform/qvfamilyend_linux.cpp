// Linux: a member's children are found in /proc by their parent's id. A
// descriptor is opened for each, and its parent read again afterwards: only
// a child of the member can hold that id then, whatever the member reaped
// meanwhile. Each member is killed as soon as its children are held: a
// caller that dies midway leaves at most one member stopped, one that has
// children, and only at that moment.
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

// Holds each of the member's children. A member that has some is stopped
// first, and they are listed again once it stands still, so that none it
// starts meanwhile is missed. One without children (the program, most often)
// is never stopped: a caller that dies now leaves it running, to find its
// host gone. A child it starts between that look and its kill leaves the
// family.
void Walk(Family& family, const Member& member, Clock::time_point deadline) {
  if (ChildrenOf(member.id).empty()) return;
  SignalThroughDescriptor(member.descriptor, SIGSTOP);
  AwaitStill(member.id, deadline);
  // One that has ended has no children left: they have another parent now.
  if (EndedQ(member.descriptor, 0)) return;
  for (const int child : ChildrenOf(member.id)) family.adopt(child, member.id);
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
    // The family grows as it is walked: each member by index, copied.
    for (size_t i = 0; i < family.members().size(); ++i) {
      const Member member = family.members()[i];
      try {
        // Past the bound the rest go unstopped, their children unlisted.
        if (Clock::now() < walkDeadline) Walk(family, member, walkDeadline);
      } catch (...) {
        // Out of memory midway: this member goes all the same.
      }
      SignalThroughDescriptor(member.descriptor, SIGKILL);
    }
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
