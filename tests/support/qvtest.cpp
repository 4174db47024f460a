/*
 * Test support for one process: a private temporary root made once (under QUORVANE_TMPDIR, else
 * TMPDIR, else /tmp), folders inside it removed recursively, paths rewritten relative to the
 * working folder, polling waits, a barrier for forked processes and bodies run in forked children.
 * TempDir and EndTestProcess both rest on PrivateRoot, which creates the root on first use.
 * ProcessBarrier keeps its counter in a shared anonymous mapping, so it must be built before the
 * fork for the children to share it.
 */
#include "qvtest.h"

#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "utilities/qvunixthreadmodule.h"

namespace qvtest {

namespace {
std::string MakeTemp(const std::string& parent, const char* stem) {
  std::string pattern = parent + "/" + stem + "XXXXXX";
  // mkdtemp rewrites the six X's inside pattern's own buffer, which becomes the returned name.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed: " + std::string(strerror(errno)));
  }
  return pattern;
}
// mkdir -p: every missing folder of path.
void MakeFolders(const std::string& path) {
  // The search starts at 1 so a leading slash yields no empty prefix: "/a/b" tries "/a", then the
  // whole "/a/b" once no slash is left; folders that already exist are passed over.
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    if (mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
      throw std::runtime_error("mkdir " + prefix + " failed: " + std::string(strerror(errno)));
    }
    if (slash == std::string::npos) return;
  }
}
}  // namespace

const std::string& PrivateRoot() {
  // A function-local static, so the root is made once per process and every later call answers the
  // same folder.
  static const std::string root = [] {
    // Inside the folder the test run gave this test, where one was given.
    const char* given = getenv("QUORVANE_TMPDIR");
    const char* base = getenv("TMPDIR");
    // An empty variable counts as unset.
    std::string parent = given != nullptr && *given != 0 ? given : base != nullptr && *base != 0 ? base : "/tmp";
    MakeFolders(parent);
    return MakeTemp(parent, "quorvane-test-");
  }();
  return root;
}

std::string RowName(std::string text) {
  for (char& c : text) {
    // The cast keeps isalnum from seeing a negative char; "a b/c" becomes "a_b_c".
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return text;
}

std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> found;
  // A folder that cannot be opened gives an empty list; entries come in readdir's order.
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir)) {
      if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) found.push_back(entry->d_name);
    }
    closedir(dir);
  }
  return found;
}

namespace {
// The resolved folders of a path, from the root.
std::vector<std::string> Components(const std::string& path) {
  std::vector<std::string> parts;
  for (size_t at = 0; at < path.size();) {
    const size_t slash = path.find('/', at);
    const size_t end = slash == std::string::npos ? path.size() : slash;
    // Empty parts from leading or repeated slashes are skipped: "/a//b" gives {"a", "b"}.
    if (end > at) parts.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

// The path with every link and "." or ".." resolved; its last part need not
// exist yet. Empty when its folder does not exist.
std::string Resolved(const std::string& path) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) != nullptr) return resolved;
  // When the whole path does not resolve, only its folder is resolved ("." for a bare name, "/"
  // for "/x") and the last part is appended unchanged.
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (realpath(folder.c_str(), resolved) == nullptr) return "";
  return std::string(resolved) + "/" + path.substr(slash == std::string::npos ? 0 : slash + 1);
}
}  // namespace

std::string ShortPath(const std::string& path) {
  char here[PATH_MAX];
  const std::string target = Resolved(path);
  if (target.empty() || getcwd(here, sizeof here) == nullptr) return path;
  const std::vector<std::string> from = Components(here);
  const std::vector<std::string> to = Components(target);
  size_t common = 0;
  while (common < from.size() && common < to.size() && from[common] == to[common]) ++common;
  std::string relative;
  for (size_t i = common; i < from.size(); ++i) relative += "../";
  for (size_t i = common; i < to.size(); ++i) relative += to[i] + (i + 1 < to.size() ? "/" : "");
  if (relative.empty()) relative = ".";
  // A result without a slash gets "./" in front, so it still reads as a path and not as a bare
  // name.
  if (relative.find('/') == std::string::npos) relative = "./" + relative;
  // The given path comes back unchanged when the relative one is not shorter, or when resolving or
  // getcwd failed.
  return relative.size() < path.size() ? relative : path;
}

std::string ShortCommand(const std::string& command) {
  std::string shortened;
  // Splits on single blanks and keeps empty words, so the blanks survive as they were; only words
  // starting with '/' are shortened.
  for (size_t at = 0; at <= command.size();) {
    const size_t blank = command.find(' ', at);
    const size_t end = blank == std::string::npos ? command.size() : blank;
    const std::string word = command.substr(at, end - at);
    shortened += word.empty() || word[0] != '/' ? word : ShortPath(word);
    if (blank == std::string::npos) break;
    shortened += ' ';
    at = blank + 1;
  }
  return shortened;
}

void RemoveTree(const std::string& path) {
  struct stat st;
  // lstat, so a symbolic link is unlinked rather than followed; failures are ignored.
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    for (const std::string& entry : FolderEntries(path)) RemoveTree(path + "/" + entry);
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

void EndTestProcess(const std::string& root) {
  // The thread module is shut down before the root's files are removed.
  Quorvane::deinitThreadModule();
  RemoveTree(root);
}

TempDir::TempDir() : path_(MakeTemp(PrivateRoot(), "dir-")) {}
TempDir::~TempDir() { RemoveTree(path_); }

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  auto pause = std::chrono::microseconds(50);
  while (true) {
    if (pred()) return true;
    // The predicate is asked once more after the deadline, so a change during the last sleep still
    // counts.
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(pause);
    // The pause doubles from 50 microseconds until it first reaches 10 ms: 50, 100, up to 6400,
    // then 12800, where it stays.
    if (pause < std::chrono::milliseconds(10)) pause *= 2;
  }
}

void SetUpSignalStateOfThisThread() {
  if (!kThreadSanitizer) return;
  sigset_t all, previous;
  sigfillset(&all);
  // Only under ThreadSanitizer: all signals are blocked around one zero-length sleep, then the
  // previous mask is restored.
  if (pthread_sigmask(SIG_BLOCK, &all, &previous) != 0) return;
  const timespec none{0, 0};
  nanosleep(&none, nullptr);  // a blocking call: the set-up happens here
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

namespace {
using Arrivals = std::atomic<uint32_t>;  // a futex word: 32 bits
static_assert(Arrivals::is_always_lock_free && sizeof(Arrivals) == sizeof(uint32_t));

// Sleeps while *word holds seen, at most the given time. Not process-private:
// the parties are processes sharing the mapping.
void SleepWhileUnchanged(Arrivals* word, uint32_t seen, std::chrono::microseconds at_most) {
  const long us = static_cast<long>(at_most.count());
  // Example: 10 ms is 10000 microseconds, giving {0 s, 10000000 ns}.
  const timespec limit{static_cast<time_t>(us / 1000000), (us % 1000000) * 1000};
  // FUTEX_WAIT returns at once when the word no longer holds seen, so a wake between the load and
  // this call is not lost.
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT, seen, &limit, nullptr, 0);
}

void WakeAll(Arrivals* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, INT32_MAX, nullptr, nullptr, 0);
}
}  // namespace

ProcessBarrier::ProcessBarrier(int parties) : parties_(parties) {
  shared_ = mmap(nullptr, sizeof(Arrivals), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared_ == MAP_FAILED) throw std::runtime_error("mmap failed: " + std::string(strerror(errno)));
  // The counter is built in the shared page and is never reset; rounds are told apart by
  // generation.
  new (shared_) Arrivals(0);
}

ProcessBarrier::~ProcessBarrier() { munmap(shared_, sizeof(Arrivals)); }

bool ProcessBarrier::Arrive(long generation, std::chrono::milliseconds deadline) {
  auto* arrivals = static_cast<Arrivals*>(shared_);
  // Counts accumulate over rounds: with 3 parties, generation 1 waits for 3 arrivals and
  // generation 2 for 6, so every party must pass the same generations, counting up from 1.
  const uint32_t wanted = static_cast<uint32_t>(generation * parties_);
  if (arrivals->fetch_add(1) + 1 >= wanted) {
    // The arrival that completes the round wakes the sleepers and leaves without waiting.
    WakeAll(arrivals);
    return true;
  }
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + deadline;
  // Spins a moment first, so that parties on CPUs of their own leave at the
  // same moment (what the races under test want); then sleeps until the last
  // arrival wakes it, so that on a busy machine a round costs no time slices.
  constexpr auto kSpin = std::chrono::microseconds(200);
  for (;;) {
    const uint32_t seen = arrivals->load();
    if (seen >= wanted) return true;
    const auto now = std::chrono::steady_clock::now();
    // On a missed deadline this party's arrival stays counted.
    if (now > end) return false;
    if (now - start < kSpin) {
      sched_yield();
      continue;
    }
    SleepWhileUnchanged(arrivals, seen, std::chrono::milliseconds(10));
  }
}

// The leak checker's own switch, present only in sanitizer builds.
extern "C" void __lsan_disable() __attribute__((weak));

void DisableLeakChecks() {
  // The weak declaration leaves the address null when no sanitizer runtime defines the function.
  if (&__lsan_disable != nullptr) __lsan_disable();
}

void StoreIntoAnInaccessiblePage() {
  const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // A page with no access at all, so the store below makes the process take a memory fault.
  void* page = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) throw std::runtime_error("mmap failed: " + std::string(strerror(errno)));
  *static_cast<volatile int*>(page) = 1;
}

namespace {
// Forks; the child runs body and leaves with its result, through exit() when
// asked (so that its exit hooks run), else through _exit().
pid_t ForkRunning(const std::function<int()>& body, bool throughExit) {
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int rc = 125;
    try {
      rc = body();
    } catch (...) {
      // A body that throws leaves the child with status 124.
      rc = 124;
    }
    if (throughExit) std::exit(rc);
    _exit(rc);
  }
  return pid;
}
}  // namespace

int RunInChild(const std::function<int()>& body) {
  const pid_t pid = ForkRunning(body, false);
  int status = 0;
  // Retries on EINTR; the answer is the raw wait status, to be read with WIFEXITED and its kin.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

int RunInChildThroughExit(const std::function<int()>& body, std::chrono::milliseconds deadline) {
  const pid_t pid = ForkRunning(body, true);
  int status = 0;
  // Polled with WNOHANG; past the deadline the child is killed and reaped, and -1 tells the
  // timeout apart from a status.
  if (!WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, deadline)) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  return status;
}

}  // namespace qvtest
