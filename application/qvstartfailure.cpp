#include "application/qvstartfailure.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "device/qvshmlayout.h"
#include "quorvane.h"
#include "utilities/platform/qvsharedmemoryname.h"
#include "utilities/platform/qvwholefile.h"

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
      // Found by making a file, as the library does at its start.
      if (int error = 0; !platform::DirectoryTakesFilesQ(ToQVString(folder), &error)) {
        return "Cannot write in the sync folder " + folder + ": " + std::strerror(error) + ".";
      }
      break;
    }
  }
  return "The link library could not start.";
}

// Why an open failed "out of memory", when /dev/shm has no room for a
// segment (a full file system there: the segment takes all its pages at
// once); empty otherwise.
std::string NoRoomForSegments() {
  const char* folder = platform::PosixSharedMemoryFolder();
  struct statvfs room {};
  if (!platform::PosixSharedMemoryUsableQ() || statvfs(folder, &room) != 0) return "";
  const unsigned long long free = static_cast<unsigned long long>(room.f_bavail) * room.f_frsize;
  if (free >= shmlayout::kTotalLength) return "";
  return std::string(folder) + " has no room for a SharedMemory link (" + std::to_string(free / 1024) + " KB free, " +
         std::to_string((shmlayout::kTotalLength + 1023) / 1024) + " KB needed).";
}

}  // namespace

std::string QVOpenFailureText(const char* message, int error) noexcept {
  try {
    std::string text = message != nullptr ? message : "";
    if (error == RV_ERR_OUT_OF_MEMORY) {
      if (const std::string why = NoRoomForSegments(); !why.empty()) text += " " + why;
    }
    return text;
  } catch (...) {
    return std::string();
  }
}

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
