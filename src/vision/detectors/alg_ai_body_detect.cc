#include "vision/detectors/alg_ai_body_detect.h"

namespace bellis::algorithm {

SharedRef<BodyDetectData> BodyDetectData::Create(Engine* engine) {
  return MakeRef<BodyDetectData>(engine);
}

}  // namespace bellis::algorithm
