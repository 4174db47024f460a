#include "utilities/qvsharedmemorysegment.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "utilities/platform/qvsharedmemoryname.h"
#include "utilities/qvsharedmemorysteps.h"
#include "utilities/qvsyncobject.h"
#include "utilities/qvthreads.h"

namespace Quorvane {

namespace {

int OpenShared(const QVString& shmName, int flags) {
  const QVString systemName = platform::PosixSharedMemoryName(shmName);
  int fd;
  do {
    fd = shm_open(systemName.c_str(), flags, kSegmentMode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int UnlinkShared(const QVString& shmName) {
  return shm_unlink(platform::PosixSharedMemoryName(shmName).c_str());
}

void* MapShared(int fd, uint64_t length) {
  void* address;
  do {
    address = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  } while (address == MAP_FAILED && errno == EINTR);
  return address == MAP_FAILED ? nullptr : address;
}

uint64_t RoundUpToPage(uint64_t length) {
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  return (length + page - 1) / page * page;
}

// Sizes a new object with every page taken now: a page a full file system
// cannot give at the first touch would end the process that touches it (a
// bus error), here or in the peer. The pages are taken before the size shows,
// so a peer that finds the object still empty waits instead of mapping holes.
// A file system that cannot reserve is sized as before. kSegmentMapped when
// done; kSegmentNoRoom or kSegmentFailed with errno set otherwise.
int SizeWithPages(int fd, uint64_t length) {
  int error;
  do {
    error = posix_fallocate(fd, 0, static_cast<off_t>(length));
  } while (error == EINTR);
  if (error == 0) return kSegmentMapped;
  if (error == ENOSPC || error == ENOMEM) {
    errno = error;
    return kSegmentNoRoom;
  }
  if (error != EOPNOTSUPP && error != ENOSYS && error != EINVAL) {
    errno = error;
    return kSegmentFailed;
  }
  return ftruncate(fd, static_cast<off_t>(length)) == 0 ? kSegmentMapped : kSegmentFailed;
}

void CloseKeepingErrno(int fd) {
  const int error = errno;
  close(fd);
  errno = error;
}

QVSmartPointer<QVSharedMemorySegment> Wrap(QVSharedMemorySegment* segment) {
  return QVSmartPointer<QVSharedMemorySegment>(segment,
                                               CreateUnnamedMutexHandle(QVInProcessMutex));
}
}  // namespace

// ---- the plain class ----

QVSharedMemorySegment& QVSharedMemorySegment::operator=(const QVSharedMemorySegment& other) {
  if (this != &other) {
    name = other.name;
    shmName = other.shmName;
    bytes = other.bytes;
    length = other.length;
  }
  return *this;
}

bool QVSharedMemorySegment::operator==(const QVSharedMemorySegment& other) const {
  return this == &other || (name == other.name && bytes == other.bytes && length == other.length);
}

void QVSharedMemorySegment::PrintAttributes(std::ostream& os) const {
  if (!name.empty()) os << " name=\"" << name << '"';
  if (!shmName.empty()) os << " shmName=\"" << shmName << '"';
  os << " bytes=\"" << bytes << "\" length=\"" << length << '"';
}

void QVSharedMemorySegment::print(std::ostream& os) const {
  os << "<QVSharedMemorySegment";
  PrintAttributes(os);
  os << "></QVSharedMemorySegment>";
}

std::ostream& operator<<(std::ostream& os, const QVSharedMemorySegment& segment) {
  segment.print(os);
  return os;
}

namespace {

// False when the text does not fit (it is then not copied).
bool CopyName(const QVString& text, QVSegmentRemoval* removal) {
  if (text.empty() || text.size() >= QVSegmentRemoval::kNameSize) return false;
  std::memcpy(removal->name, text.c_str(), text.size() + 1);
  return true;
}

}  // namespace

void QVSharedMemorySegment::removeInSignal(const QVSegmentRemoval& removal) noexcept {
  const int savedErrno = errno;
  switch (removal.kind) {
    case kPosixSharedMemory:
      // On this system an unlink of the object's file, as safe here as unlink.
      shm_unlink(removal.name);
      break;
    case kSystemVSharedMemory: {
      // The identifier file goes only while it is still the one made (a
      // newer link's may have its name by now). Without it (too long to
      // carry, or a connector's) the file is left for the sweep, which finds
      // it names no segment.
      struct stat file {};
      if (removal.name[0] != '\0' && lstat(removal.name, &file) == 0 && file.st_dev == removal.device &&
          file.st_ino == removal.inode) {
        unlink(removal.name);
      }
      shmctl(removal.systemVId, IPC_RMID, nullptr);
      break;
    }
    default:
      break;
  }
  errno = savedErrno;
}

int QVSharedMemorySegment::determineSharedMemoryType() {
  if (platform::PosixSharedMemoryUsableQ()) return kPosixSharedMemory;
  const int id = shmget(IPC_PRIVATE, 1024, IPC_CREAT | kSegmentMode);
  if (id < 0) return kNoSharedMemory;
  shmctl(id, IPC_RMID, nullptr);
  return kSystemVSharedMemory;
}

QVSmartPointer<QVSharedMemorySegment> QVSharedMemorySegment::initWithNameAndSize(
    const QVString& segmentName, uint64_t size) {
  switch (determineSharedMemoryType()) {
    case kSystemVSharedMemory:
      return Wrap(new QVSYSVSharedMemorySegment(segmentName, size));
    case kPosixSharedMemory:
      return Wrap(new QVPosixSharedMemorySegment(segmentName, size));
    default:
      return Wrap(new QVSharedMemorySegment(segmentName, size));
  }
}

QVSmartPointer<QVSharedMemorySegment> QVSharedMemorySegment::initWithName(
    const QVString& segmentName) {
  switch (determineSharedMemoryType()) {
    case kSystemVSharedMemory:
      return Wrap(new QVSYSVSharedMemorySegment(segmentName));
    case kPosixSharedMemory:
      return Wrap(new QVPosixSharedMemorySegment(segmentName));
    default:
      return Wrap(new QVSharedMemorySegment(segmentName));
  }
}

// ---- POSIX shared memory ----

QVPosixSharedMemorySegment::QVPosixSharedMemorySegment(const QVString& segmentName)
    : QVSharedMemorySegment(segmentName) {
  NameFrom(makeIPCName(segmentName));
}

QVPosixSharedMemorySegment& QVPosixSharedMemorySegment::operator=(const QVSharedMemorySegment& other) {
  QVSharedMemorySegment::operator=(other);
  NameFrom(shmName);
  return *this;
}

// The system's name is made here, once, so that removing the segment (also
// from a fault handler) allocates nothing.
void QVPosixSharedMemorySegment::NameFrom(const QVString& ipcName) {
  shmName = ipcName;
  systemName = platform::PosixSharedMemoryName(ipcName);
}

int QVPosixSharedMemorySegment::create() {
  NameFrom(makeIPCName(name));
  const int fd = OpenShared(shmName, O_RDWR | O_CREAT | O_EXCL);
  if (fd < 0) return errno == EEXIST ? kSegmentExists : kSegmentFailed;
  if (const int sized = SizeWithPages(fd, RoundUpToPage(length)); sized != kSegmentMapped) {
    UnlinkShared(shmName);
    CloseKeepingErrno(fd);
    return sized;
  }
  void* address = MapShared(fd, length);
  if (address == nullptr) {
    UnlinkShared(shmName);
    CloseKeepingErrno(fd);
    return kSegmentFailed;
  }
  handle = fd;
  bytes = address;
  return kSegmentMapped;
}

int QVPosixSharedMemorySegment::connect() {
  NameFrom(makeIPCName(name));
  const int fd = OpenShared(shmName, O_RDWR);
  if (fd < 0) {
    if (errno == EACCES) return kSegmentAccessDenied;
    if (errno == ENOENT) return kSegmentMissing;
    return kSegmentFailed;
  }
  // A segment shorter than our length (its creator has not sized it yet, or a
  // stale one) would fault on the first touch past its end.
  struct stat st = {};
  if (fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) < length) {
    CloseKeepingErrno(fd);
    return kSegmentFailed;
  }
  void* address = MapShared(fd, length);
  if (address == nullptr) {
    CloseKeepingErrno(fd);
    return kSegmentFailed;
  }
  handle = fd;
  bytes = address;
  return kSegmentMapped;
}

int QVPosixSharedMemorySegment::detachSegmentAndRemoveFromOS() {
  FirstFailure result;
  if (bytes != nullptr) {
    result.Step(munmap(bytes, length));
    bytes = nullptr;
  }
  result.Step(shm_unlink(systemName.c_str()));
  if (handle >= 0) {
    result.Step(close(handle));
    handle = -1;
  }
  return result.Result();
}

int QVPosixSharedMemorySegment::detachSegment() {
  FirstFailure result;
  if (bytes != nullptr) {
    result.Step(munmap(bytes, length));
    bytes = nullptr;
  }
  if (handle >= 0) {
    result.Step(close(handle));
    handle = -1;
  }
  return result.Result();
}

int QVPosixSharedMemorySegment::removeFromOS() {
  FirstFailure result;
  result.Step(shm_unlink(systemName.c_str()));
  return result.Result();
}

QVSegmentRemoval QVPosixSharedMemorySegment::removalInSignal() const {
  QVSegmentRemoval removal;
  if (handle >= 0 && CopyName(systemName, &removal)) removal.kind = kPosixSharedMemory;
  return removal;
}

QVString QVPosixSharedMemorySegment::placeName() const { return platform::PosixSharedMemoryFolder(); }

void QVPosixSharedMemorySegment::print(std::ostream& os) const {
  os << "<QVPosixSharedMemorySegment";
  PrintAttributes(os);
  os << " handle=\"" << handle << "\"></QVPosixSharedMemorySegment>";
}

}  // namespace Quorvane
