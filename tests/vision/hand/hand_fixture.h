// An algorithm engine with one hand detector over scripted network stages, fed packed RGB frames
// whose bytes encode each pixel's position (so that the scripted keypoint stage knows where its
// crop lies) and a clock that moves one frame a run.

#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "effects/base/log.h"
#include "scripted_hands.h"
#include "vision/framework/alg_engine.h"
#include "vision/hand/hand_algorithms.h"

namespace bellis::algorithm::test {

inline constexpr int kWidth = 640;
inline constexpr int kHeight = 480;

// Packed R, G, B rows in the scripted stages' position code.
inline std::vector<uint8_t> PositionBytes(int width, int height) {
  std::vector<uint8_t> bytes(static_cast<size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &bytes[(static_cast<size_t>(y) * width + x) * 3];
      p[0] = static_cast<uint8_t>(x & 255);
      p[1] = static_cast<uint8_t>(y & 255);
      p[2] = static_cast<uint8_t>((x >> 8) | ((y >> 8) << 4));
    }
  }
  return bytes;
}

// Collects the lines of the effects log at debug level and above while it lives.
class LogCapture {
 public:
  LogCapture() : level_(LogRecord::GetMinLevel()) {
    LogRecord::SetMinLevel(LogLevel::kDebug);
    SetLogSink([this](LogLevel, const std::string& line) { lines_.push_back(line); });
  }
  ~LogCapture() {
    SetLogSink({});
    LogRecord::SetMinLevel(level_);
  }
  // The lines containing `text`.
  std::vector<std::string> Matching(const std::string& text) const {
    std::vector<std::string> out;
    for (const std::string& line : lines_) {
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }

 private:
  LogLevel level_;
  std::vector<std::string> lines_;
};

template <class Detector>
struct HandRig {
  std::shared_ptr<AlgEngine> engine;
  aai_hand_test::Script script;
  std::vector<uint8_t> bytes = PositionBytes(kWidth, kHeight);
  std::shared_ptr<Detector> detector;
  int owner = 0;

  // `scripted`: the detector runs the scripted stages; else it looks for model files. `effects`,
  // the effects engine, may be null.
  explicit HandRig(int biz_type, bool scripted = true, Engine* effects = nullptr)
      // An engine takes the default factories as they stand when it is made.
      : engine((RegisterHandAlgorithms(), AlgEngine::Create(effects))) {
    script.hands = {{300, 200, 380, 280, 0.9f}};
    detector = std::dynamic_pointer_cast<Detector>(engine->CheckBizInit(biz_type));
    if (detector && scripted) {
      detector->UseNetworks(script.Networks(), aai_hand_test::Script::Clock, &script);
    }
  }

  SharedRef<AlgInputData> Input(int32_t output_angle = 0, uint8_t format = 4) const {
    auto input = MakeRef<AlgInputData>(nullptr, bytes.data(), SSize{kWidth, kHeight, 0}, format,
                                       uint16_t{0}, 0, 1.0f, output_angle, kFlipAxisNone, 0);
    return input;
  }

  // One frame; whether the detector ran.
  bool Run(int32_t output_angle = 0, uint8_t format = 4) {
    script.now += 33.0;
    return detector != nullptr && detector->Run(Input(output_angle, format), 0);
  }
};

}  // namespace bellis::algorithm::test
