// Gets and puts that the link's yield function stopped. A get keeps its
// starting place while it runs on a link whose yield function may stop it
// halfway: a stopped get goes back to it, so that the same get called again
// (after RVClearError) reads the whole value anew rather than the part the
// stop left. A put stopped after it placed part of its token cannot be
// called again without sending that part twice: its stop stays.
#pragma once

#include <cstdint>
#include <optional>

#include "api/qvlink.h"
#include "api/qvlinkmark.h"

namespace qvcall {

class GetStart {
 public:
  // Keeps the link's read position; held() says whether it could.
  explicit GetStart(QVLink* link) noexcept;
  ~GetStart();
  GetStart(const GetStart&) = delete;
  GetStart& operator=(const GetStart&) = delete;

  bool held() const { return held_; }
  // The get's answer: a get the yield function stopped goes back to the
  // start and answers the device's stop (25 or 52); one that cannot go back
  // answers 1, which RVClearError keeps. Others answer code.
  long Finish(long code) noexcept;

 private:
  QVLink* link_;
  // The common case: the place kept in place on the link's input queue.
  QVCallPlace place_;
  // With levels pushed above the input, a full mark instead.
  std::optional<QVLinkMark> mark_;
  bool held_ = false;
};

// Whether the last get on the link was stopped and went back to its start.
bool WentBack(QVLink* link) noexcept;

// The output position before a put, for NoteStoppedPut.
uint64_t PlacedBefore(const QVLink* link) noexcept;
// After a put that answered code: a stop that came once the put had placed
// part of its token is kept, so RVClearError cannot clear it.
void NoteStoppedPut(QVLink* link, uint64_t placedBefore, long code) noexcept;

}  // namespace qvcall
