// The whole public interface. Start reading at nexo/live_pusher.h.

#pragma once

#include "nexo/debug_view.h"
#include "nexo/delegates.h"
#include "nexo/error.h"
#include "nexo/live_base.h"
#include "nexo/live_pusher.h"
#include "nexo/media.h"
#include "nexo/preview_view.h"
#include "nexo/push_config.h"
#include "nexo/stats_info.h"
