// The numbers of the settings actions, as the "action" key of a queued action holds them.

#pragma once

#include <cstdint>

namespace bellis {

// The action numbers.
enum SettingsAction : int64_t {
  kActionBeautyType = 0,
  kActionBeautyParam = 1,
  kActionLut = 2,
  kActionFaceShape = 3,
  kActionMakeup = 4,
  kActionMakeupAlpha = 5,
  kActionAddMaterial = 6,
  kActionRemoveMaterial = 7,
  kActionFacePoints = 8,
  kActionMakeupLine = 9,
  kActionMakeupBlend = 10,
  kActionInputFlip = 11,
  kActionGreenScreen = 12,
  kActionForegroundPadding = 13,
  kActionPowerSaving = 14,
  kActionViewport = 15,
  kActionOutRect = 16,
  kActionPureColor = 17,
  kActionFlipY = 18,
  kActionBodyPoints = 19,
  kActionHandPoints = 20,
  kActionSegmentProcessType = 21,
  kActionSegmentPerformance = 22,
  kActionBodyShape = 23,
  kActionArWriting = 24,
  kActionArWritingPoints = 25,
  kActionHairColor = 26,
  kActionSegmentBackground = 27,
  kActionBodySport = 28,
};
constexpr int64_t kLastAction = kActionBodySport;

}  // namespace bellis
