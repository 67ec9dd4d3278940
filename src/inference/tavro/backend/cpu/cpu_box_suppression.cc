// NonMaxSuppressionV2, which gives the indices of the boxes greedy suppression keeps, and
// DetectionPostProcess, which decodes anchor-based box encodings, takes each box's best classes
// and suppresses overlapping boxes regardless of class.

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <vector>

#include "base/logging.h"
#include "inference/tavro/backend/cpu/box_suppression.h"
#include "inference/tavro/backend/cpu/cpu_backend.h"
#include "inference/tavro/backend/cpu/cpu_operator_families.h"
#include "inference/tavro/core/tensor_utils.h"

namespace Tavro {

namespace {

struct Scored {
  int32_t index;
  float score;
};

// A binary max-heap on score: pushes rise while strictly greater than the parent; the last
// candidate moved to the root sinks towards the larger child while it is not greater.
class CandidateHeap {
 public:
  bool empty() const { return mItems.empty(); }
  void push(Scored item) {
    mItems.push_back(item);
    size_t at = mItems.size() - 1;
    while (at > 0) {
      const size_t parent = (at - 1) / 2;
      if (!(mItems[at].score > mItems[parent].score)) break;
      std::swap(mItems[at], mItems[parent]);
      at = parent;
    }
  }
  Scored pop() {
    const Scored top = mItems.front();
    mItems.front() = mItems.back();
    mItems.pop_back();
    size_t at = 0;
    for (;;) {
      const size_t left = 2 * at + 1;
      if (left >= mItems.size()) break;
      size_t child = left;
      if (left + 1 < mItems.size() && mItems[left + 1].score > mItems[left].score) child = left + 1;
      if (mItems[at].score > mItems[child].score) break;
      std::swap(mItems[at], mItems[child]);
      at = child;
    }
    return top;
  }

 private:
  std::vector<Scored> mItems;
};

float boxArea(const float* b) {
  return (std::max(b[1], b[3]) - std::min(b[1], b[3])) *
         (std::max(b[0], b[2]) - std::min(b[0], b[2]));
}

float boxOverlap(const float* a, const float* b) {
  const float areaA = boxArea(a);
  const float areaB = boxArea(b);
  if (areaA <= 0 || areaB <= 0) return 0.0f;
  float intersection = 1.0f;
  for (int axis = 0; axis < 2; ++axis) {
    const float lowA = std::min(a[axis], a[axis + 2]), highA = std::max(a[axis], a[axis + 2]);
    const float lowB = std::min(b[axis], b[axis + 2]), highB = std::max(b[axis], b[axis + 2]);
    intersection *= std::max(0.0f, std::min(highA, highB) - std::max(lowA, lowB));
  }
  return intersection / (areaA + areaB - intersection);
}

}  // namespace

void greedyNonMaxSuppression(const Tensor* boxes, const float* scores, int32_t maxOutputs,
                             std::vector<int32_t>& selected, float overlapThreshold,
                             float scoreThreshold) {
  const int n = boxes->dimensions() > 0 ? std::max(0, boxes->length(0)) : 0;
  const size_t limit =
      std::min(static_cast<size_t>(static_cast<uint32_t>(maxOutputs)), static_cast<size_t>(n));
  CandidateHeap heap;
  for (int i = 0; i < n; ++i) {
    if (scores[i] > scoreThreshold) heap.push({i, scores[i]});
  }
  const float* data = boxes->host<float>();
  while (!heap.empty() && selected.size() < limit) {
    const Scored top = heap.pop();
    const float* candidate = data + static_cast<size_t>(top.index) * 4;
    bool rejected = false;
    for (auto it = selected.rbegin(); it != selected.rend(); ++it) {
      const float overlap = boxOverlap(candidate, data + static_cast<size_t>(*it) * 4);
      if (overlap > overlapThreshold && overlap != 0.0f) {
        rejected = true;
        break;
      }
    }
    if (!rejected) selected.push_back(top.index);
  }
}

namespace {

constexpr float kLowestFloat = -3.4028235e38f;

bool floatTensor(const Tensor* t) { return t->getType() == ElementType::of<float>(); }

class CPUNonMaxSuppressionV2 final : public Execution {
 public:
  using Execution::Execution;

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override {
    if (inputs.size() < 4 || outputs.empty()) return kInvalidValue;
    const Tensor* boxes = inputs[0];
    if (boxes->dimensions() < 1 || !floatTensor(boxes) || !floatTensor(inputs[1]) ||
        !floatTensor(inputs[3]) || inputs[2]->getType() != ElementType::of<int32_t>() ||
        outputs[0]->getType().bytes() != 4) {
      return kNotSupported;
    }
    const int64_t n = std::max(0, boxes->length(0));
    if (TensorUtils::elementCount(boxes) < 4 * n || TensorUtils::elementCount(inputs[1]) < n ||
        TensorUtils::elementCount(inputs[2]) < 1 || TensorUtils::elementCount(inputs[3]) < 1) {
      return kInvalidValue;
    }
    return kNoError;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    std::vector<int32_t> selected;
    greedyNonMaxSuppression(inputs[0], inputs[1]->host<float>(), inputs[2]->host<int32_t>()[0],
                            selected, inputs[3]->host<float>()[0], kLowestFloat);
    const size_t room = static_cast<size_t>(std::max(0, TensorUtils::elementCount(outputs[0])));
    std::copy_n(selected.begin(), std::min(room, selected.size()), outputs[0]->host<int32_t>());
    return kNoError;
  }
};

void checkFailed(const char* condition, const char* message) {
  NEXO_LOGF(LS_ERROR, "Tavro", "Check failed: %s ==> \"%s\"", condition, message);
}

class CPUDetectionPostProcess final : public Execution {
 public:
  CPUDetectionPostProcess(Backend* backend, const DetectionPostProcessParam* param)
      : Execution(backend) {
    param->UnPackTo(&mParam);
  }

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override {
    if (inputs.size() < 3 || outputs.size() < 4) return kInvalidValue;
    const Tensor* encodings = inputs[0];
    const Tensor* scores = inputs[1];
    const Tensor* anchors = inputs[2];
    for (const Tensor* t : std::initializer_list<const Tensor*>{
             encodings, scores, anchors, outputs[0], outputs[1], outputs[2], outputs[3]}) {
      if (!floatTensor(t)) return kNotSupported;
    }
    if (encodings->dimensions() < 3 || scores->dimensions() < 3 || anchors->dimensions() < 2) {
      return kInvalidValue;
    }
    const int numBoxes = encodings->length(1);
    const int boxCoordNum = encodings->length(2);
    const int numAnchors = anchors->length(0);
    const int anchorsCoordNum = anchors->length(1);
    const int classes = scores->length(2);
    bool fits = true;
    if (numBoxes != numAnchors) {
      checkFailed("numBoxes == numAnchors",
                  "the number of input boxes should be equal to the number of anchors!");
      fits = false;
    }
    if (boxCoordNum < 4) {
      checkFailed("boxCoordNum >= 4", "input box encoding ERROR!");
      fits = false;
    }
    if (anchorsCoordNum != 4) {
      checkFailed("anchorsCoordNum == 4", "input anchors ERROR!");
      fits = false;
    }
    // Every row the run reads must lie inside its tensor, and the labels inside the score rows.
    if (!fits || numBoxes < 0 || mParam.boxScales.size() < 4 || mParam.classCount < 0 ||
        mParam.maxClassesPerDetection < 0 || classes < mParam.classCount ||
        TensorUtils::elementCount(encodings) < int64_t{numBoxes} * boxCoordNum ||
        TensorUtils::elementCount(scores) < int64_t{numBoxes} * classes ||
        TensorUtils::elementCount(anchors) < int64_t{numAnchors} * 4) {
      return kInvalidValue;
    }
    mNumBoxes = numBoxes;
    mBoxCoordNum = boxCoordNum;
    mClasses = classes;
    mDecodedBoxes = std::make_shared<Tensor>(2, Tensor::kChannelFirst);
    mDecodedBoxes->setLength(0, std::max(1, numBoxes));
    mDecodedBoxes->setLength(1, 4);
    TensorUtils::setLinearLayout(mDecodedBoxes.get());
    if (!backend()->onAcquireBuffer(mDecodedBoxes.get(), MemoryKind::Dynamic)) return kOutOfMemory;
    backend()->onReleaseBuffer(mDecodedBoxes.get(), MemoryKind::Dynamic);
    mDecodedBoxes->setLength(0, numBoxes);
    return kNoError;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    const float* encodings = inputs[0]->host<float>();
    const float* scores = inputs[1]->host<float>();
    const float* anchors = inputs[2]->host<float>();
    const auto& scale = mParam.boxScales;
    float* decoded = mDecodedBoxes->host<float>();
    for (int i = 0; i < mNumBoxes; ++i) {
      const float* e = encodings + static_cast<size_t>(i) * mBoxCoordNum;
      const float* a = anchors + static_cast<size_t>(i) * 4;
      const float yc = e[0] / scale[0] * a[2] + a[0];
      const float xc = e[1] / scale[1] * a[3] + a[1];
      const float halfHeight = 0.5f * std::exp(e[2] / scale[2]) * a[2];
      const float halfWidth = 0.5f * std::exp(e[3] / scale[3]) * a[3];
      float* box = decoded + static_cast<size_t>(i) * 4;
      box[0] = yc - halfHeight;
      box[1] = xc - halfWidth;
      box[2] = yc + halfHeight;
      box[3] = xc + halfWidth;
    }
    if (mParam.regularNms) return regularSuppression(scores, outputs);
    const int classCount = mParam.classCount;
    const int k = std::min(mParam.maxClassesPerDetection, classCount);
    const int labelOffset = mClasses - classCount;
    std::vector<int> order(static_cast<size_t>(mNumBoxes) * std::max(k, 0));
    std::vector<float> best(static_cast<size_t>(mNumBoxes), kLowestFloat);
    std::vector<int> classes(static_cast<size_t>(classCount));
    for (int i = 0; i < mNumBoxes && k > 0; ++i) {
      const float* s = scores + static_cast<size_t>(i) * mClasses + labelOffset;
      std::iota(classes.begin(), classes.end(), 0);
      std::partial_sort(classes.begin(), classes.begin() + k, classes.end(),
                        [s](int l, int r) { return s[l] > s[r]; });
      std::copy_n(classes.begin(), k, order.begin() + static_cast<ptrdiff_t>(i) * k);
      best[i] = s[classes[0]];
    }
    std::vector<int32_t> selected;
    if (k > 0) {
      greedyNonMaxSuppression(mDecodedBoxes.get(), best.data(), mParam.maxDetections, selected,
                              mParam.iouThreshold, mParam.scoreThreshold);
    }
    const int64_t rows = std::min({int64_t{TensorUtils::elementCount(outputs[0])} / 4,
                                   int64_t{TensorUtils::elementCount(outputs[1])},
                                   int64_t{TensorUtils::elementCount(outputs[2])}});
    float* boxesOut = outputs[0]->host<float>();
    float* classesOut = outputs[1]->host<float>();
    float* scoresOut = outputs[2]->host<float>();
    int64_t d = 0;
    for (const int32_t i : selected) {
      const float* s = scores + static_cast<size_t>(i) * mClasses + labelOffset;
      for (int j = 0; j < k && d < rows; ++j, ++d) {
        const int label = order[static_cast<size_t>(i) * k + j];
        std::copy_n(decoded + static_cast<size_t>(i) * 4, 4, boxesOut + d * 4);
        classesOut[d] = static_cast<float>(label);
        scoresOut[d] = s[label];
      }
    }
    if (TensorUtils::elementCount(outputs[3]) >= 1) {
      outputs[3]->host<float>()[0] = static_cast<float>(d);
    }
    return kNoError;
  }

 private:
  // Each class on its own: its boxes above the score threshold, suppressed among themselves, up
  // to detectionsPerClass of them; then the best maxDetections of all classes, by score (equal
  // scores in the order of their classes), one row each.
  ErrorCode regularSuppression(const float* scores, const std::vector<Tensor*>& outputs) {
    struct Detection {
      float score;
      int label;
      int32_t box;
    };
    const int classCount = mParam.classCount;
    const int labelOffset = mClasses - classCount;
    std::vector<float> classScores(static_cast<size_t>(mNumBoxes));
    std::vector<Detection> detections;
    std::vector<int32_t> selected;
    for (int label = 0; label < classCount; ++label) {
      for (int i = 0; i < mNumBoxes; ++i) {
        classScores[i] = scores[static_cast<size_t>(i) * mClasses + labelOffset + label];
      }
      selected.clear();
      greedyNonMaxSuppression(mDecodedBoxes.get(), classScores.data(),
                              std::max(0, mParam.detectionsPerClass), selected, mParam.iouThreshold,
                              mParam.scoreThreshold);
      for (const int32_t i : selected) detections.push_back({classScores[i], label, i});
    }
    std::stable_sort(detections.begin(), detections.end(),
                     [](const Detection& a, const Detection& b) { return a.score > b.score; });
    const int64_t rows = std::min({int64_t{TensorUtils::elementCount(outputs[0])} / 4,
                                   int64_t{TensorUtils::elementCount(outputs[1])},
                                   int64_t{TensorUtils::elementCount(outputs[2])},
                                   int64_t{std::max(0, mParam.maxDetections)}});
    const float* decoded = mDecodedBoxes->host<float>();
    int64_t d = 0;
    for (; d < rows && d < static_cast<int64_t>(detections.size()); ++d) {
      const Detection& detection = detections[static_cast<size_t>(d)];
      std::copy_n(decoded + static_cast<size_t>(detection.box) * 4, 4,
                  outputs[0]->host<float>() + d * 4);
      outputs[1]->host<float>()[d] = static_cast<float>(detection.label);
      outputs[2]->host<float>()[d] = detection.score;
    }
    if (TensorUtils::elementCount(outputs[3]) >= 1) {
      outputs[3]->host<float>()[0] = static_cast<float>(d);
    }
    return kNoError;
  }

  DetectionPostProcessParamT mParam;
  std::shared_ptr<Tensor> mDecodedBoxes;
  int mNumBoxes = 0;
  int mBoxCoordNum = 0;
  int mClasses = 0;
};

class CPUNonMaxSuppressionV2Creator final : public CPUBackend::Creator {
 public:
  std::unique_ptr<Execution> onCreate(const std::vector<Tensor*>&, const std::vector<Tensor*>&,
                                      const Op*, Backend* backend) const override {
    return std::make_unique<CPUNonMaxSuppressionV2>(backend);
  }
};

class CPUDetectionPostProcessCreator final : public CPUBackend::Creator {
 public:
  std::unique_ptr<Execution> onCreate(const std::vector<Tensor*>&, const std::vector<Tensor*>&,
                                      const Op* op, Backend* backend) const override {
    const auto* param = op != nullptr ? op->main_as_DetectionPostProcessParam() : nullptr;
    if (param == nullptr) return nullptr;
    return std::make_unique<CPUDetectionPostProcess>(backend, param);
  }
};

}  // namespace

void registerBoxSuppressionCreators() {
  static const CPUNonMaxSuppressionV2Creator nms;
  static const CPUDetectionPostProcessCreator postProcess;
  CPUBackend::addCreator(OpType_NonMaxSuppressionV2, &nms);
  CPUBackend::addCreator(OpType_DetectionPostProcess, &postProcess);
}

}  // namespace Tavro
