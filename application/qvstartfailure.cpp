#include "application/qvstartfailure.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace Quorvane {

namespace {

// The sync folder, as the library names it.
std::string SyncFolder() {
  const char* given = std::getenv("QUORVANE_TMPDIR");
  if (given == nullptr || *given == '\0') return "/tmp/Quorvane";
  return std::string(given) + "/org.quorvane.sync";
}

std::string Parent(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string CannotMake(const std::string& folder, const std::string& why) {
  return "Cannot make the sync folder " + folder + ": " + why + ".";
}

// 0 when a file can be made in the folder (one is, and removed again), else
// the errno the system answered. Named as the library's own hidden files of
// an unfinished write, so that its sweep removes one this process leaves.
int MakingAFileFails(const std::string& folder) {
  const std::string probe = folder + "/.new-probe." + std::to_string(getpid()) + ".";
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string made = probe + std::to_string(attempt) + ".0";
    int fd;
    do {
      fd = open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
      close(fd);
      unlink(made.c_str());
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

// Why, as one sentence.
std::string StartFailure() {
  const std::string folder = SyncFolder();
  // Each folder on the way, as making them one after another meets them.
  for (size_t end = folder.find('/', 1);; end = folder.find('/', end + 1)) {
    const std::string step = folder.substr(0, end);
    struct stat status {};
    if (stat(step.c_str(), &status) != 0) {
      if (errno != ENOENT) return CannotMake(folder, step + ": " + std::strerror(errno));
      const std::string parent = Parent(step);
      if (access(parent.c_str(), W_OK | X_OK) != 0) return CannotMake(folder, parent + ": " + std::strerror(errno));
      break;  // the rest can be made
    }
    if (!S_ISDIR(status.st_mode)) return CannotMake(folder, step + " is not a folder");
    if (end == std::string::npos) {
      // There already, but the library makes its files in it.
      if (const int error = MakingAFileFails(folder); error != 0) {
        return "Cannot write in the sync folder " + folder + ": " + std::strerror(error) + ".";
      }
      break;
    }
  }
  return "The link library could not start.";
}

}  // namespace

void QVAlertStartFailure() noexcept {
  try {
    const bool console = std::getenv("SSH_CLIENT") != nullptr || isatty(STDIN_FILENO) == 1;
    std::fprintf(stderr, "%s%s\n", console ? "" : "Quorvane Alert: ", StartFailure().c_str());
    std::fflush(stderr);
  } catch (...) {
    // No memory for the text: the status alone tells.
  }
}

}  // namespace Quorvane
