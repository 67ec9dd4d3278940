// DetectionOutput: the last stage of a single-shot box detector. Box offsets are decoded against
// the priors (first refined by the anchor refinement inputs when there are five inputs), each
// class keeps its boxes above the score threshold after greedy suppression, and the best
// detections over all classes are written as rows of (label, score, x-min, y-min, x-max, y-max).

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/logging.h"
#include "inference/tavro/backend/cpu/cpu_backend.h"
#include "inference/tavro/backend/cpu/cpu_detection_planar.h"
#include "inference/tavro/backend/cpu/cpu_operator_families.h"

namespace Tavro {
namespace {

// With five or more inputs, inputs 3 and 4 supply the refinement confidences and offsets. With
// three or four, only the first three are read.
constexpr int kRefinementInputs = 5;
// Writes step four floats per value, so row r puts value k at 24 * r + 4 * k: the score of row 2
// lands at float 52.
constexpr int kRowFloats = 24;  // six values, one per four-float group

struct Box {
  float xMin, yMin, xMax, yMax;
};

// label is the class index and starts at 1, because class 0 is never collected.
struct Candidate {
  Box box;
  int32_t label;
  float score;
};

// Offsets 0 and 1 move the centre in units of the prior's size, and 2 and 3 scale that size
// exponentially. A prior spanning x 10 to 30 with offset 1 and variance 0.1 gets centre 1 * 0.1 *
// 20 + 20 = 22; a zero size offset keeps the half width at 10, giving x 12 to 32. Nothing is
// clipped.
Box decode(const Box& prior, const float* variance, const float* offset) {
  const float width = prior.xMax - prior.xMin;
  const float height = prior.yMax - prior.yMin;
  const float centreX = (prior.xMin + prior.xMax) * 0.5f;
  const float centreY = (prior.yMin + prior.yMax) * 0.5f;
  const float cx = offset[0] * variance[0] * width + centreX;
  const float cy = offset[1] * variance[1] * height + centreY;
  const float hw = std::exp(offset[2] * variance[2]) * width * 0.5f;
  const float hh = std::exp(offset[3] * variance[3]) * height * 0.5f;
  return {cx - hw, cy - hh, cx + hw, cy + hh};
}

// Intersection over union, with both areas supplied by the caller so each is computed once per
// class. Two 2 by 2 boxes one unit apart in x share 2, giving 2 / (4 + 4 - 2), about 0.33.
float overlap(const Box& kept, float keptArea, const Box& candidate, float candidateArea) {
  // Disjoint boxes must leave here: apart on both axes, the two negative extents below would
  // multiply into a positive intersection.
  if (kept.yMin > candidate.yMax || kept.xMin > candidate.xMax || candidate.xMin > kept.xMax ||
      candidate.yMin > kept.yMax) {
    return 0.0f;
  }
  const float intersection =
      (std::min(kept.yMax, candidate.yMax) - std::max(kept.yMin, candidate.yMin)) *
      (std::min(kept.xMax, candidate.xMax) - std::max(kept.xMin, candidate.xMin));
  return intersection / (keptArea + candidateArea - intersection);
}

// onResize settles mRefined, mRowCapacity and the scratch shapes that onExecute relies on, so it
// must succeed first. The parameter table is read only in the constructor.
class CPUDetectionOutput final : public Execution {
 public:
  CPUDetectionOutput(Backend* backend, const DetectionOutput* param)
      : Execution(backend),
        mClassNumber(param->classCount()),
        mOverlapThreshold(param->nmsThreshold()),
        mKeepCount(param->keepTopK()),
        mScoreThreshold(param->confidenceThreshold()),
        mObjectnessThreshold(param->objectnessThreshold()) {}

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override {
    if (inputs.size() < 3 || outputs.empty()) return kInvalidValue;
    mRefined = inputs.size() >= kRefinementInputs;
    const size_t used = mRefined ? kRefinementInputs : 3;
    for (size_t i = 0; i < used; ++i) {
      if (!packedFloat(inputs[i])) return kNotSupported;
    }
    if (!packedFloat(outputs[0]) || outputs[0]->dimensions() < 3) return kNotSupported;
    // The location channels must equal the prior input's height, four values per prior.
    const int locationChannels = inputs[0]->channel();
    const int priorHeight = inputs[2]->height();
    if (locationChannels != priorHeight) {
      NEXO_LOGF(LS_ERROR, "Tavro", "Error for CPUDetection output, location and pribox not match");
      return kNotSupported;
    }
    // Every count the run derives from the priors must stay inside the other inputs.
    const int64_t priors = priorHeight / 4;
    // Counts the floats of one image, in 64 bits so that large extents don't overflow.
    const auto planar = [](const Tensor* t) {
      const PackedPlane plane = packedPlaneOf(t);
      return int64_t{plane.channels} * plane.area;
    };
    // The prior input holds all box coordinates first, then as many variances, hence twice
    // priorHeight: 8 priors need 32 + 32 floats. Confidences are required only with more than one
    // class, since otherwise the class loop never reads them.
    if (planar(inputs[0]) < 4 * priors || planar(inputs[2]) < 2 * int64_t{priorHeight} ||
        (mClassNumber > 1 && planar(inputs[1]) < priors * mClassNumber)) {
      return kInvalidValue;
    }
    if (mRefined && (planar(inputs[3]) < 2 * priors || planar(inputs[4]) < 4 * priors)) {
      return kInvalidValue;
    }
    // The byte size is divided by 4 for floats and by 24 for rows, so 9600 bytes hold 100 rows.
    // The smaller of this and the declared length bounds every later write.
    mRowCapacity = std::max(
        0, std::min(outputs[0]->length(2), static_cast<int>(outputs[0]->size() / 4 / kRowFloats)));
    Tensor* scratch[] = {&mLocation, &mConfidence, &mPrior, &mArmConfidence, &mArmLocation};
    for (size_t i = 0; i < used; ++i) {
      if (!planPlanarScratch(backend(), inputs[i], scratch[i])) return kOutOfMemory;
    }
    // Releasing starts only after every acquisition, so the planar copies, all live together
    // during a run, don't share memory.
    for (size_t i = 0; i < used; ++i) backend()->onReleaseBuffer(scratch[i], MemoryKind::Dynamic);
    return kNoError;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    Tensor* scratch[] = {&mLocation, &mConfidence, &mPrior, &mArmConfidence, &mArmLocation};
    const size_t used = mRefined ? kRefinementInputs : 3;
    // Refilled on every run, because other commands may have used the released memory in between.
    for (size_t i = 0; i < used; ++i) unpackToPlanar(inputs[i], scratch[i]);
    const int priorHeight = mPrior.dimensions() > 2 ? mPrior.length(2) : 1;
    const int priors = priorHeight / 4;
    const float* priorData = mPrior.host<float>();
    const float* variances = priorData + priorHeight;
    std::vector<Box> decoded(static_cast<size_t>(priors));
    const auto priorBox = [&](int i) {
      const float* p = priorData + 4 * i;
      return Box{p[0], p[1], p[2], p[3]};
    };
    for (int i = 0; i < priors; ++i) {
      const float* offsets = (mRefined ? mArmLocation : mLocation).host<float>() + 4 * i;
      decoded[i] = decode(priorBox(i), variances + 4 * i, offsets);
    }
    if (mRefined) {
      // The refined box now serves as the prior for the main offsets, with the same variances, so
      // this pass must follow the first.
      for (int i = 0; i < priors; ++i) {
        decoded[i] = decode(decoded[i], variances + 4 * i, mLocation.host<float>() + 4 * i);
      }
    }
    std::vector<Candidate> detections;
    std::vector<Candidate> candidates;
    std::vector<float> areas;
    const float* confidence = mConfidence.host<float>();
    for (int c = 1; c < mClassNumber; ++c) {
      candidates.clear();
      for (int i = 0; i < priors; ++i) {
        float score = confidence[static_cast<size_t>(i) * mClassNumber + c];
        // A prior whose second refinement confidence is below the objectness threshold scores zero
        // for every class, which still passes if the score threshold is negative.
        if (mRefined && mObjectnessThreshold > mArmConfidence.host<float>()[2 * i + 1]) {
          score = 0.0f;
        }
        if (score > mScoreThreshold) candidates.push_back({decoded[i], c, score});
      }
      // Greedy suppression needs descending scores, so that a box is only ever tested against
      // better or equal ones.
      std::sort(candidates.begin(), candidates.end(),
                [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
      areas.resize(candidates.size());
      for (size_t k = 0; k < candidates.size(); ++k) {
        const Box& b = candidates[k].box;
        areas[k] = (b.xMax - b.xMin) * (b.yMax - b.yMin);
      }
      // Indices into candidates. Suppressed boxes are left out, so they can't suppress others in
      // turn.
      std::vector<size_t> kept;
      for (size_t k = 0; k < candidates.size(); ++k) {
        bool discard = false;
        for (const size_t j : kept) {
          if (overlap(candidates[j].box, areas[j], candidates[k].box, areas[k]) >
              mOverlapThreshold) {
            discard = true;
            break;
          }
        }
        if (discard) continue;
        kept.push_back(k);
        detections.push_back(candidates[k]);
        // Later boxes of this class score no higher than those kept, so they aren't needed for the
        // final selection. The test follows the push, so a count of zero still adds one detection
        // here, which the final limit then drops.
        if (static_cast<int64_t>(kept.size()) >= mKeepCount) break;
      }
    }
    // A negative keep count selects nothing; never more rows than the output was sized for.
    const size_t n = std::min({detections.size(), static_cast<size_t>(std::max(0, mKeepCount)),
                               static_cast<size_t>(mRowCapacity)});
    // Only the first n entries need to be the best, in order; the rest stay unsorted and are not
    // written.
    std::partial_sort(detections.begin(), detections.begin() + static_cast<std::ptrdiff_t>(n),
                      detections.end(),
                      [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
    Tensor* output = outputs[0];
    // The output's length becomes the number of detections found, possibly zero.
    output->setLength(2, static_cast<int>(n));
    float* out = output->host<float>();
    for (size_t r = 0; r < n; ++r) {
      const Candidate& d = detections[r];
      const float row[6] = {
          static_cast<float>(d.label), d.score, d.box.xMin, d.box.yMin, d.box.xMax, d.box.yMax};
      for (int k = 0; k < 6; ++k) out[kRowFloats * r + 4 * k] = row[k];
    }
    return kNoError;
  }

 private:
  int mClassNumber;
  float mOverlapThreshold;
  int mKeepCount;
  float mScoreThreshold;
  float mObjectnessThreshold;
  bool mRefined = false;
  int mRowCapacity = 0;
  Tensor mLocation{4, Tensor::kChannelFirst};
  Tensor mConfidence{4, Tensor::kChannelFirst};
  Tensor mPrior{4, Tensor::kChannelFirst};
  Tensor mArmConfidence{4, Tensor::kChannelFirst};
  Tensor mArmLocation{4, Tensor::kChannelFirst};
};

class CPUDetectionOutputCreator final : public CPUBackend::Creator {
 public:
  std::unique_ptr<Execution> onCreate(const std::vector<Tensor*>&, const std::vector<Tensor*>&,
                                      const Op* op, Backend* backend) const override {
    const DetectionOutput* param = op != nullptr ? op->main_as_DetectionOutput() : nullptr;
    // The constructor dereferences the table, so an op without one yields no execution.
    if (param == nullptr) return nullptr;
    return std::make_unique<CPUDetectionOutput>(backend, param);
  }
};

}  // namespace

void registerDetectionOutputCreator() {
  // Static because the registry is given the creator's address, which must outlive this call.
  static const CPUDetectionOutputCreator creator;
  CPUBackend::addCreator(OpType_DetectionOutput, &creator);
}

}  // namespace Tavro
