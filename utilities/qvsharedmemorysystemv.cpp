// System V segments for SharedMemory links where POSIX shared memory cannot
// be made. A key derived from a file (ftok) can be any other program's key
// too, so the segments have none: each is found by its id, noted with its
// maker's process id in an identifier file that only the library makes, in
// the sync folder. Ids come back once a segment is gone, so a note is
// believed only for a segment of no key made by that process as the file's
// owner.
#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "utilities/platform/qvwholefile.h"
#include "utilities/qvsharedmemorysegment.h"
#include "utilities/qvsharedmemorysteps.h"
#include "utilities/qvsyncobject.h"
#include "utilities/qvuniquefd.h"

namespace Quorvane {

namespace {

// "<id> <pid>\n" with room to spare; a longer file is no note of ours.
constexpr size_t kNoteLength = 64;

QVString IdentifierPath(const QVString& name) {
  return makeFileLockingIPCName(name + QVString(kSystemVIdentifierSuffix));
}

// An identifier file as read, with the file it was read from, held open so
// that its inode number cannot be another file's while the note is in use.
struct Note {
  int id = -1;
  pid_t maker = 0;
  uid_t owner = 0;
  dev_t device = 0;
  ino_t inode = 0;
  detail::QVUniqueFd file;
};

enum class NoteRead { read, missing, denied, failed };

NoteRead ReadNote(const QVString& path, Note* note) {
  int raw;
  do {
    raw = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    if (errno == ENOENT) return NoteRead::missing;
    return errno == EACCES ? NoteRead::denied : NoteRead::failed;
  }
  detail::QVUniqueFd fd(raw);
  struct stat file {};
  if (fstat(fd.get(), &file) != 0 || !S_ISREG(file.st_mode)) return NoteRead::failed;
  char text[kNoteLength + 1] = {};
  ssize_t count;
  do {
    count = read(fd.get(), text, kNoteLength);
  } while (count < 0 && errno == EINTR);
  if (count <= 0 || static_cast<size_t>(count) >= kNoteLength) return NoteRead::failed;
  int id = -1;
  long maker = 0;
  int used = 0;
  if (std::sscanf(text, "%d %ld\n%n", &id, &maker, &used) != 2 || used != count || id < 0 || maker <= 0) {
    return NoteRead::failed;
  }
  note->id = id;
  note->maker = static_cast<pid_t>(maker);
  note->owner = file.st_uid;
  note->device = file.st_dev;
  note->inode = file.st_ino;
  note->file.reset(fd.release());
  return NoteRead::read;
}

// Whether the note's id is the segment it was written for now, and its state.
// A segment already removed is not: the system still lets a process attach
// to it while another is, but its link has been closed. False with errno
// EACCES when the segment cannot be looked at.
bool Believed(const Note& note, shmid_ds* segment) {
  if (shmctl(note.id, IPC_STAT, segment) != 0) return false;
  errno = 0;
  return segment->shm_perm.__key == IPC_PRIVATE && segment->shm_cpid == note.maker &&
         segment->shm_perm.cuid == note.owner && (segment->shm_perm.mode & SHM_DEST) == 0;
}

// The segment's memory in this process; null (with errno) when it cannot be attached.
void* Attach(int id) {
  void* address;
  do {
    address = shmat(id, nullptr, 0);
  } while (address == reinterpret_cast<void*>(-1) && errno == EINTR);
  return address == reinterpret_cast<void*>(-1) ? nullptr : address;
}

bool ProcessLivesQ(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

// Removes the identifier file read as the note, unless it has been replaced
// since (another process found it stale first and made a new one).
void RemoveNoteFile(const QVString& path, const Note& note) {
  struct stat now {};
  if (lstat(path.c_str(), &now) == 0 && now.st_dev == note.device && now.st_ino == note.inode) {
    unlink(path.c_str());
  }
}

}  // namespace

QVSYSVSharedMemorySegment::QVSYSVSharedMemorySegment(const QVString& segmentName, uint64_t size)
    : QVSharedMemorySegment(segmentName, size) {
  shmName = IdentifierPath(segmentName);
}

QVSYSVSharedMemorySegment::QVSYSVSharedMemorySegment(const QVString& segmentName)
    : QVSharedMemorySegment(segmentName) {
  shmName = IdentifierPath(segmentName);
}

int QVSYSVSharedMemorySegment::create() {
  shmName = IdentifierPath(name);
  const int id = shmget(IPC_PRIVATE, length, IPC_CREAT | kSegmentMode);
  if (id < 0) return kSegmentFailed;
  void* address = Attach(id);
  if (address == nullptr) {
    const int error = errno;
    shmctl(id, IPC_RMID, nullptr);
    errno = error;
    return kSegmentFailed;
  }
  const std::string note = std::to_string(id) + " " + std::to_string(getpid()) + "\n";
  int error = 0;
  const platform::WholeFileResult made = platform::CreateWholeFile(shmName, note.data(), note.size(), 0644, &error);
  if (made != platform::WholeFileResult::created) {
    shmdt(address);
    shmctl(id, IPC_RMID, nullptr);
    if (made == platform::WholeFileResult::exists) return kSegmentExists;
    errno = error;
    return kSegmentFailed;
  }
  // The file as made, for the hang-up's handler: it removes the file only
  // while it is still this one.
  struct stat file {};
  if (lstat(shmName.c_str(), &file) == 0) {
    noteDevice = file.st_dev;
    noteInode = file.st_ino;
  }
  ownsNote = true;
  handle = id;
  bytes = address;
  return kSegmentMapped;
}

int QVSYSVSharedMemorySegment::connect() {
  shmName = IdentifierPath(name);
  Note note;
  switch (ReadNote(shmName, &note)) {
    case NoteRead::read: break;
    case NoteRead::missing: return kSegmentMissing;
    case NoteRead::denied: return kSegmentAccessDenied;
    case NoteRead::failed: return kSegmentFailed;
  }
  shmid_ds segment {};
  if (!Believed(note, &segment)) {
    if (errno == EACCES) return kSegmentAccessDenied;
    // Its maker was killed, or its segment removed: the name is free.
    RemoveNoteFile(shmName, note);
    return kSegmentMissing;
  }
  // Shorter than our length: no segment of ours, or one of another layout.
  if (segment.shm_segsz < length) return kSegmentFailed;
  void* address = Attach(note.id);
  if (address == nullptr) {
    if (errno == EACCES) return kSegmentAccessDenied;
    return errno == EINVAL || errno == EIDRM ? kSegmentMissing : kSegmentFailed;
  }
  handle = note.id;
  bytes = address;
  return kSegmentMapped;
}

int QVSYSVSharedMemorySegment::detachSegmentAndRemoveFromOS() {
  FirstFailure result;
  if (handle >= 0) {
    // The file goes only while it still names this segment, before the
    // segment's id can be another's; and the segment is removed while this
    // process is still attached, so that no connector can take it for a
    // live one after this end has let go.
    Note note;
    if (ReadNote(shmName, &note) == NoteRead::read && note.id == handle) RemoveNoteFile(shmName, note);
    result.Step(shmctl(handle, IPC_RMID, nullptr));
    handle = -1;
    ownsNote = false;
  }
  if (bytes != nullptr) {
    result.Step(shmdt(bytes));
    bytes = nullptr;
  }
  return result.Result();
}

int QVSYSVSharedMemorySegment::detachSegment() {
  if (bytes == nullptr) return 0;
  const int done = shmdt(bytes);
  bytes = nullptr;
  return done;
}

int QVSYSVSharedMemorySegment::removeFromOS() {
  Note note;
  if (ReadNote(shmName, &note) != NoteRead::read) return 0;
  shmid_ds segment {};
  if (!Believed(note, &segment)) {
    if (errno == EACCES) return -1;
    RemoveNoteFile(shmName, note);
    return 0;
  }
  // Attached still: by a process that has just found it (which the last
  // attach was), or by a killed one whose memory the system has not yet
  // given back (it was the last). Removed now, it goes with that last detach.
  if (segment.shm_nattch != 0 && ProcessLivesQ(segment.shm_lpid)) return 0;
  // The note stays with a segment this process may not remove (another
  // user's): without it no one could find the segment again.
  if (shmctl(note.id, IPC_RMID, nullptr) != 0) return -1;
  RemoveNoteFile(shmName, note);
  return 0;
}

QVSegmentRemoval QVSYSVSharedMemorySegment::removalInSignal() const {
  QVSegmentRemoval removal;
  if (handle < 0) return removal;
  removal.kind = kSystemVSharedMemory;
  removal.systemVId = handle;
  // Only the file this process made: one a connector read may be a newer
  // listener's by the time the signal comes.
  if (ownsNote && shmName.size() < QVSegmentRemoval::kNameSize) {
    std::memcpy(removal.name, shmName.c_str(), shmName.size() + 1);
    removal.device = noteDevice;
    removal.inode = noteInode;
  }
  return removal;
}

void QVSYSVSharedMemorySegment::print(std::ostream& os) const {
  os << "<QVSYSVSharedMemorySegment";
  PrintAttributes(os);
  os << " handle=\"" << handle << "\"></QVSYSVSharedMemorySegment>";
}

}  // namespace Quorvane
