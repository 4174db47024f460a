// A get's starting place, kept while a get runs on a link whose yield
// function may stop it halfway: a stopped get goes back to it, so that the
// same get called again (after RVClearError) reads the whole value anew
// rather than the part the stop left.
#pragma once

#include "api/qvlink.h"
#include "api/qvlinkmark.h"

namespace qvcall {

class GetStart {
 public:
  // Keeps the link's read position; held() says whether it could.
  explicit GetStart(QVLink* link) noexcept;
  ~GetStart() = default;
  GetStart(const GetStart&) = delete;
  GetStart& operator=(const GetStart&) = delete;

  bool held() const { return held_; }
  // The get's answer: a get the yield function stopped goes back to the
  // start and answers the device's stop (25 or 52); one that cannot go back
  // answers 1, which RVClearError keeps. Others answer code.
  long Finish(long code) noexcept;

 private:
  QVLink* link_;
  QVLinkMark mark_;
  bool held_ = false;
};

}  // namespace qvcall
