// What the public classes keep behind their pointers.

#pragma once

#include <memory>

#include "api/push_session.h"
#include "nexo/live_pusher.h"
#include "platform/gl/preview_surface.h"

namespace nexo {

class [[gnu::visibility("hidden")]] NexoLivePusher::Impl : public api::PushSession{};

struct [[gnu::visibility("hidden")]] NexoPreviewView::Surface {
  std::shared_ptr<platform::PreviewSurface> target;
};

}  // namespace nexo
