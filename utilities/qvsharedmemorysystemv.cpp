// System V segments for SharedMemory links where POSIX shared memory cannot
// be made. Each segment has a key drawn at random (a key derived from a file,
// by ftok, can be any other program's too), noted with its maker's process id
// in an identifier file that only the library makes, in the sync folder. The
// note is made before its segment, held by its maker until the segment is
// there: a maker killed at any step leaves a note that finds what it made.
// A note is believed only for the segment of its key that its maker made as
// the file's owner, so one left from before a reboot names another program's
// segment only if that program drew the same key, in a process of the same
// id, as the same user.
#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <string>

#include "utilities/platform/qvwholefile.h"
#include "utilities/qvfilemanager.h"
#include "utilities/qvsharedmemorysegment.h"
#include "utilities/qvsharedmemorysteps.h"
#include "utilities/qvsyncobject.h"
#include "utilities/qvuniquefd.h"

namespace Quorvane {

namespace {

// "<key> <pid>\n" with room to spare; a longer file is no note of ours.
constexpr size_t kNoteLength = 64;
// Keys drawn before a create gives up: one is taken only by a segment made
// with it since it was drawn.
constexpr int kKeyDraws = 8;

QVString IdentifierPath(const QVString& name) {
  return makeFileLockingIPCName(name + QVString(kSystemVIdentifierSuffix));
}

// An identifier file as read, with the file it was read from, held open so
// that its inode number cannot be another file's while the note is in use.
struct Note {
  key_t key = IPC_PRIVATE;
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
  int key = IPC_PRIVATE;
  long maker = 0;
  int used = 0;
  if (std::sscanf(text, "%d %ld\n%n", &key, &maker, &used) != 2 || used != count || key == IPC_PRIVATE ||
      maker <= 0) {
    return NoteRead::failed;
  }
  note->key = static_cast<key_t>(key);
  note->maker = static_cast<pid_t>(maker);
  note->owner = file.st_uid;
  note->device = file.st_dev;
  note->inode = file.st_ino;
  note->file.reset(fd.release());
  return NoteRead::read;
}

enum class Found { segment, making, gone, denied, failed };

// What the note names now: its segment (*id, and its state in *segment),
// one its maker is still making, or none (its maker was killed before it
// made it, or it has been removed: a segment removed while still attached
// loses its key, though a process may still attach to it). A segment of
// the key that the maker did not make as the file's owner is another's.
Found Look(const Note& note, int* id, shmid_ds* segment) {
  if (platform::HeldByItsMakerQ(note.file.get())) return Found::making;
  const int found = shmget(note.key, 0, 0);
  if (found < 0 || shmctl(found, IPC_STAT, segment) != 0) {
    if (errno == ENOENT || errno == EINVAL || errno == EIDRM) return Found::gone;
    return errno == EACCES ? Found::denied : Found::failed;
  }
  if (segment->shm_perm.__key != note.key || segment->shm_cpid != note.maker ||
      segment->shm_perm.cuid != note.owner || (segment->shm_perm.mode & SHM_DEST) != 0) {
    return Found::gone;
  }
  *id = found;
  return Found::segment;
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

// Removes the identifier file that was this one (device and inode), unless
// it has been replaced since (another process found it stale first and made
// a new one).
void RemoveFileIfStill(const QVString& path, dev_t device, ino_t inode) {
  struct stat now {};
  if (lstat(path.c_str(), &now) == 0 && now.st_dev == device && now.st_ino == inode) unlink(path.c_str());
}

void RemoveNoteFile(const QVString& path, const Note& note) { RemoveFileIfStill(path, note.device, note.inode); }

// A key of no segment when drawn; IPC_PRIVATE is never one.
key_t DrawKey() {
  static std::mutex lock;
  static std::mt19937 draws{std::random_device{}()};
  std::uniform_int_distribution<int32_t> keys(1, INT32_MAX);
  std::lock_guard<std::mutex> hold(lock);
  for (;;) {
    const key_t key = keys(draws);
    if (shmget(key, 0, 0) < 0 && errno == ENOENT) return key;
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
  for (int draw = 0; draw < kKeyDraws; ++draw) {
    const key_t drawn = DrawKey();
    const std::string note = std::to_string(drawn) + " " + std::to_string(getpid()) + "\n";
    int held = -1;
    int error = 0;
    switch (platform::CreateWholeFileHeld(shmName, note.data(), note.size(), 0644, &held, &error)) {
      case platform::WholeFileResult::created: break;
      case platform::WholeFileResult::exists: return kSegmentExists;
      case platform::WholeFileResult::failed: errno = error; return kSegmentFailed;
    }
    // Held until the segment is there and attached, so that no one takes
    // the note for stale meanwhile; the file as made, for the removals.
    const detail::QVUniqueFd making(held);
    struct stat file {};
    fstat(making.get(), &file);
    const int id = shmget(drawn, length, IPC_CREAT | IPC_EXCL | kSegmentMode);
    void* address = id < 0 ? nullptr : Attach(id);
    if (address == nullptr) {
      error = errno;
      if (id >= 0) shmctl(id, IPC_RMID, nullptr);
      RemoveFileIfStill(shmName, file.st_dev, file.st_ino);
      if (id < 0 && error == EEXIST) continue;  // made with the same key since it was drawn
      errno = error;
      return id < 0 && (error == ENOSPC || error == ENOMEM) ? kSegmentNoRoom : kSegmentFailed;
    }
    noteDevice = file.st_dev;
    noteInode = file.st_ino;
    ownsNote = true;
    key = drawn;
    handle = id;
    bytes = address;
    return kSegmentMapped;
  }
  errno = EEXIST;
  return kSegmentFailed;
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
  int id = -1;
  shmid_ds segment {};
  switch (Look(note, &id, &segment)) {
    case Found::segment: break;
    case Found::making: return kSegmentFailed;  // looked at again while its maker may be at work
    case Found::gone:
      // Its maker was killed, or its segment removed: the name is free.
      RemoveNoteFile(shmName, note);
      return kSegmentMissing;
    case Found::denied: return kSegmentAccessDenied;
    case Found::failed: return kSegmentFailed;
  }
  // Shorter than our length: no segment of ours, or one of another layout.
  if (segment.shm_segsz < length) return kSegmentFailed;
  void* address = Attach(id);
  if (address == nullptr) {
    if (errno == EACCES) return kSegmentAccessDenied;
    return errno == EINVAL || errno == EIDRM ? kSegmentMissing : kSegmentFailed;
  }
  key = note.key;
  handle = id;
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
    if (ReadNote(shmName, &note) == NoteRead::read && note.key == key) RemoveNoteFile(shmName, note);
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
  int id = -1;
  shmid_ds segment {};
  switch (Look(note, &id, &segment)) {
    case Found::segment: break;
    case Found::gone: RemoveNoteFile(shmName, note); return 0;
    case Found::denied: errno = EACCES; return -1;
    case Found::making:
    case Found::failed: return 0;
  }
  // Attached still: by a process that has just found it (which the last
  // attach was), or by a killed one whose memory the system has not yet
  // given back (it was the last). Removed now, it goes with that last detach.
  if (segment.shm_nattch != 0 && ProcessLivesQ(segment.shm_lpid)) return 0;
  // The note stays with a segment this process may not remove (another
  // user's): without it no one could find the segment again.
  if (shmctl(id, IPC_RMID, nullptr) != 0) return -1;
  RemoveNoteFile(shmName, note);
  return 0;
}

QVStringList QVSYSVSharedMemorySegment::notedNames() {
  QVStringList names;
  const QVString suffix(kSystemVIdentifierSuffix);
  try {
    for (const QVString& entry : QVFileManager().entryNamesForDirectoryAtPath(getThreadSyncDir())) {
      if (entry.size() > suffix.size() && entry.compare(entry.size() - suffix.size(), suffix.size(), suffix) == 0) {
        names.push_back(entry.substr(0, entry.size() - suffix.size()));
      }
    }
  } catch (const QVException&) {
  }
  return names;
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
