#include "core/biz_event.h"

#include <memory>
#include <mutex>

#include "core/event_codes.h"
#include "core/micro_core.h"
#include "core/string_map_json.h"

namespace avcore {
namespace {

// Held while a report runs, which keeps the micro core alive. The engine's handler may itself
// report.
std::recursive_mutex current_mutex;
MicroCoreHandler* current_micro_core = nullptr;

}  // namespace

void PostBizEventMsg(MicroCoreHandler& handler, BizGroup group, std::string_view name,
                     const BizRecord& record) {
  handler.SendExternMsg(std::make_shared<ExEventMsg>(
      kEventBusiness, LivePusherCallbackData{.param6 = static_cast<int64_t>(group),
                                             .text1 = std::string(name),
                                             .text2 = ToJsonObject(record)}));
}

void ReportBizUsed(MicroCoreHandler& handler, BizFeature feature, std::string_view info) {
  PostBizEventMsg(
      handler, BizGroup::kUsage, kBizUsed,
      {{"bizId", std::to_string(static_cast<int32_t>(feature))}, {"bizInfo", std::string(info)}});
}

void ReportBizEvent(BizGroup group, std::string_view name, const BizRecord& record) {
  const std::lock_guard lock(current_mutex);
  if (current_micro_core) PostBizEventMsg(*current_micro_core, group, name, record);
}

void SetCurrentMicroCore(MicroCoreHandler& handler) {
  const std::lock_guard lock(current_mutex);
  current_micro_core = &handler;
}

void ClearCurrentMicroCore(const MicroCoreHandler& handler) {
  const std::lock_guard lock(current_mutex);
  if (current_micro_core == &handler) current_micro_core = nullptr;
}

}  // namespace avcore
