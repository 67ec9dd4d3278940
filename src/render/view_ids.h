#pragma once

#include "render/canvas/canvas.h"

namespace avcore {

// Hands out the view ids of one render plugin, never twice and never one of the canvas's own.
class ViewIds {
 public:
  int Next() {
    if (++last_ == Canvas::kReservedViewId) ++last_;
    return last_;
  }

 private:
  int last_ = 10;
};

}  // namespace avcore
