#include "core/build_info.h"

namespace avcore {

BuildInfo GetBuildInfo() {
  return {NEXO_VERSION, NEXO_GIT_HASH, NEXO_BUILD_ID, NEXO_BUILD_TIMESTAMP};
}

}  // namespace avcore
