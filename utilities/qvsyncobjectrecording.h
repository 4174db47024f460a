// The one place where named sync objects (lock files, FIFOs) enter and leave
// this process's record, so that a later process can remove what a dead one
// left behind. Without an installed recorder, objects go to the process's record file.
#pragma once

#include <cstdint>

#include "utilities/qvobject.h"

namespace Quorvane {

// Kind codes of named objects in a record.
enum : int32_t {
  kSyncRecordFileMutex = 3,      // lock file of a named mutex ("FM")
  kSyncRecordFifoCondition = 4,  // FIFO of a named condition ("FC")
};

class QVSyncObjectRecorder {
 public:
  virtual ~QVSyncObjectRecorder() = default;
  virtual void addObjectToRecord(const QVString& name, int32_t type) = 0;
  virtual void markObjectAsRemovedFromRecord(const QVString& name, int32_t type) = 0;
};

// Installs the recorder (null: none); the caller keeps it alive while installed.
void SetSyncObjectRecorder(QVSyncObjectRecorder* recorder);

// Called by named objects when made and when destroyed. A QVException from the
// recorder is dropped: a missing or broken record never stops an object.
void RecordSyncObject(const QVString& name, int32_t type) noexcept;
void RecordSyncObjectRemoval(const QVString& name, int32_t type) noexcept;

// Enters an object in the record before it is made, and takes it out again
// unless kept: a process killed in between leaves a record of a name it may
// not have made (which the clean-up passes over) rather than an object that
// no record names, which nothing would ever remove.
class QVSyncObjectRecordedFirst {
 public:
  QVSyncObjectRecordedFirst(const QVString& name, int32_t type) noexcept : name_(name), type_(type) {
    RecordSyncObject(name_, type_);
  }
  ~QVSyncObjectRecordedFirst() {
    if (!kept_) RecordSyncObjectRemoval(name_, type_);
  }
  QVSyncObjectRecordedFirst(const QVSyncObjectRecordedFirst&) = delete;
  QVSyncObjectRecordedFirst& operator=(const QVSyncObjectRecordedFirst&) = delete;

  void keep() noexcept { kept_ = true; }

 private:
  const QVString& name_;  // the object's own, which outlives this
  int32_t type_;
  bool kept_ = false;
};

}  // namespace Quorvane
