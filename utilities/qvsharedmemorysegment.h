// A named block of memory that two processes map at once, over POSIX or
// System V shared memory (whichever the system offers, probed on each factory
// call). The class knows nothing of the layout inside the block.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ostream>

#include "utilities/qvfilemanager.h"
#include "utilities/qvsmartpointer.h"

namespace Quorvane {

// Result codes of create and connect.
enum : int {
  kSegmentExists = 1,        // create only
  kSegmentAccessDenied = 2,  // connect only
  kSegmentMissing = 3,       // connect only
  kSegmentMapped = 4,
  kSegmentFailed = 5,
  kSegmentNoRoom = 6,        // create only: the system has no room for its pages
};

// Kinds found by the probe.
enum : int {
  kPosixSharedMemory = 1,
  kSystemVSharedMemory = 2,
  kNoSharedMemory = 99,
};

// What removes a segment from the system with no allocation and no lock, so
// that a signal handler can: the system's name of a POSIX object, the id of
// a System V one and the identifier file its maker made, with that file's
// device and inode (no name when too long to carry, or not the maker).
// Kind 0: nothing to remove.
struct QVSegmentRemoval {
  static constexpr size_t kNameSize = 272;  // a name of the system's longest, its folder and the end
  int kind = 0;
  int systemVId = -1;
  char name[kNameSize] = {};
  dev_t device = 0;
  ino_t inode = 0;
};

class QVSharedMemorySegment : public QVObject {
 public:
  QVSharedMemorySegment() = default;
  QVSharedMemorySegment(const QVSharedMemorySegment& other) = default;
  QVSharedMemorySegment(const QVString& segmentName, uint64_t size)
      : name(segmentName), length(size) {}
  explicit QVSharedMemorySegment(const QVString& segmentName) : name(segmentName) {}
  // Frees the names only: the owner detaches (and removes) first.
  ~QVSharedMemorySegment() override = default;

  // Copies name, shmName, bytes and length; a kind's own fields stay.
  virtual QVSharedMemorySegment& operator=(const QVSharedMemorySegment& other);
  // Same name, address and length (kinds and descriptors are not compared).
  virtual bool operator==(const QVSharedMemorySegment& other) const;
  virtual bool operator!=(const QVSharedMemorySegment& other) const { return !(*this == other); }

  // Make the segment and map it / map an existing one: result codes above.
  // Without a usable kind both answer 5. A segment made has all its pages:
  // where they cannot be had, create answers 6 and leaves nothing.
  virtual int create() { return kSegmentFailed; }
  virtual int connect() { return kSegmentFailed; }
  // 0 when every step succeeded, else -1 with errno of the first step that failed.
  virtual int detachSegmentAndRemoveFromOS() { return 0; }
  virtual int detachSegment() { return 0; }
  virtual int removeFromOS() { return 0; }

  virtual void print(std::ostream& os) const;
  // Where the kind keeps its segments, as a person would name it.
  virtual QVString placeName() const { return "shared memory"; }

  // How removeInSignal removes this segment as it is now (once created or
  // connected); kind 0 when it cannot (no segment, a name too long).
  virtual QVSegmentRemoval removalInSignal() const { return {}; }
  // Removes the segment from the system and leaves every mapping of it in
  // place; only calls that are safe in a signal handler.
  static void removeInSignal(const QVSegmentRemoval& removal) noexcept;

  // A segment of the probed kind; nothing is made in the system yet.
  static QVSmartPointer<QVSharedMemorySegment> initWithNameAndSize(const QVString& name,
                                                                   uint64_t size);
  // The same from a name alone (length 0): good only for removeFromOS.
  static QVSmartPointer<QVSharedMemorySegment> initWithName(const QVString& name);
  // 1 POSIX shared memory works, 2 System V works, 99 neither.
  static int determineSharedMemoryType();

  const QVString& getName() const { return name; }
  const QVString& getShmName() const { return shmName; }
  void* getBytes() const { return bytes; }
  uint64_t getLength() const { return length; }

 protected:
  void PrintAttributes(std::ostream& os) const;

  QVString name;
  QVString shmName;
  void* bytes = nullptr;
  uint64_t length = 0;
};

class QVPosixSharedMemorySegment : public QVSharedMemorySegment {
 public:
  QVPosixSharedMemorySegment() = default;
  QVPosixSharedMemorySegment(const QVPosixSharedMemorySegment& other) = default;
  QVPosixSharedMemorySegment(const QVString& name, uint64_t size)
      : QVSharedMemorySegment(name, size) {}
  explicit QVPosixSharedMemorySegment(const QVString& name);
  QVPosixSharedMemorySegment& operator=(const QVPosixSharedMemorySegment& other) = default;
  QVPosixSharedMemorySegment& operator=(const QVSharedMemorySegment& other) override;

  int create() override;
  // Refuses (5) a segment smaller than the length instead of mapping past its end.
  int connect() override;
  int detachSegmentAndRemoveFromOS() override;
  int detachSegment() override;
  int removeFromOS() override;
  void print(std::ostream& os) const override;
  QVString placeName() const override;
  QVSegmentRemoval removalInSignal() const override;

  int getHandle() const { return handle; }

 private:
  void NameFrom(const QVString& ipcName);

  // shmName as the system knows it.
  QVString systemName;
  int handle = -1;
};

// Where no POSIX shared memory can be made (a read-only /dev/shm): a segment
// of a key drawn at random, which its maker notes in an identifier file of
// its own in the sync folder (link name + kSystemVIdentifierSuffix), made
// exclusively before the segment and held by its maker until the segment is
// there. A connector trusts the key only for a segment that the noted
// process made, as the user who owns the file; a file that names no such
// segment, and that no maker holds, is stale and goes, and no file outside
// the sync folder is ever made or removed.
inline constexpr char kSystemVIdentifierSuffix[] = "shmid";

class QVSYSVSharedMemorySegment : public QVSharedMemorySegment {
 public:
  QVSYSVSharedMemorySegment() = default;
  QVSYSVSharedMemorySegment(const QVSYSVSharedMemorySegment& other) = default;
  QVSYSVSharedMemorySegment(const QVString& name, uint64_t size);
  explicit QVSYSVSharedMemorySegment(const QVString& name);
  using QVSharedMemorySegment::operator=;

  // Exists (1) when the identifier file is there, whatever it names.
  int create() override;
  // Missing (3) without an identifier file or with a stale one (which it
  // removes); failed (5) while its maker is still making it; never makes a
  // segment.
  int connect() override;
  int detachSegmentAndRemoveFromOS() override;
  int detachSegment() override;
  // From the identifier file alone (a sweep): removes the segment it names
  // and the file, or the file alone when its segment is gone; a segment
  // that a living process attached last stays, and so does its file, as
  // does one still being made.
  int removeFromOS() override;
  // The link names of every identifier file in the sync folder (a sweep
  // finds by them what a maker killed before its record left).
  static QVStringList notedNames();
  void print(std::ostream& os) const override;
  QVString placeName() const override { return "System V shared memory"; }
  QVSegmentRemoval removalInSignal() const override;

  int getHandle() const { return handle; }

 private:
  int handle = -1;
  key_t key = 0;
  // Whether this process made the segment and its identifier file, and
  // which file that was.
  bool ownsNote = false;
  dev_t noteDevice = 0;
  ino_t noteInode = 0;
};

std::ostream& operator<<(std::ostream& os, const QVSharedMemorySegment& segment);

}  // namespace Quorvane
