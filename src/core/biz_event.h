// Business events: reports of usage and failures by name, each with a small record. They reach the
// application as `kEventBusiness`. Any thread may call.

#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace avcore {

class MicroCoreHandler;

enum class BizGroup : int32_t { kUsage = 1, kPushFailure = 2 };
enum class BizFeature : int32_t { kSharpening = 1000, kNoiseSuppression = 1001 };
using BizRecord = std::map<std::string, std::string>;

inline constexpr char kBizUsed[] = "bizUsed";
inline constexpr char kBizDownToRtmp[] = "wendDownToRtmp";
inline constexpr char kBizVideoEncoderError[] = "videoEncoderError";
inline constexpr char kBizAudioDeviceChange[] = "audioDeviceChange";
inline constexpr char kBizAudioDeviceRestart[] = "audioDeviceRestart";
inline constexpr char kBizCrashInstalled[] = "sdkCrashInstalled";
inline constexpr char kBizCrashCaptured[] = "sdkCrashCaptured";
inline constexpr char kBizLastExitWithCrash[] = "sdkLastExitWithCrash";
inline constexpr char kBizCloudConfig[] = "cloudConfig";

void PostBizEventMsg(MicroCoreHandler& handler, BizGroup group, std::string_view name,
                     const BizRecord& record = {});
void ReportBizUsed(MicroCoreHandler& handler, BizFeature feature, std::string_view info = {});

// For components without an engine at hand: reports through the current micro core, if any.
void ReportBizEvent(BizGroup group, std::string_view name, const BizRecord& record = {});

// An engine makes its micro core the current one when it is constructed, and clears it before it
// tears anything down. Clearing waits for a report in progress, and does nothing if another micro
// core has become current since.
void SetCurrentMicroCore(MicroCoreHandler& handler);
void ClearCurrentMicroCore(const MicroCoreHandler& handler);

}  // namespace avcore
