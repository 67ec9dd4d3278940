// The region stage of a two-stage detector: Proposal ranks anchor boxes moved by their deltas and
// suppresses overlapping ones; ROIPooling max-pools each region of a feature map into a grid.
// Both read one packed image and write packed outputs.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "inference/tavro/backend/cpu/cpu_backend.h"
#include "inference/tavro/backend/cpu/cpu_detection_planar.h"
#include "inference/tavro/backend/cpu/cpu_operator_families.h"
#include "inference/tavro/core/aligned_memory.h"

namespace Tavro {
namespace {

// Turns score and delta maps into a short list of boxes, and boxes into fixed-size feature grids.
// Proposal builds its anchors in the constructor, checks shapes in onResize and binds a task
// there, which onExecute runs: decode, clip, sort, suppress, write. ROIPooling unpacks its region
// rows, then pools one channel group after another. Region rows have the same layout on both sides
// (image index, x1, y1, x2, y2 over two groups of four lanes), so the output of the first can feed
// the second. Both acquire scratch memory in onResize, which must succeed before onExecute.
constexpr float kLowestFloat = -3.4028235e38f;
// Values per region row: the image index and four corners. Five values need two groups of four
// lanes, so the fifth lies apart from the others.
constexpr int kRegionValues = 5;
// More anchors per position than any detector uses; the model's lists are outside input.
constexpr size_t kMostAnchors = 1 << 16;

// A float rounded half away from zero as an integer; false for a value no int holds, so that
// model values never become addresses through an undefined conversion.
bool roundedInt(float value, int* out) {
  // std::round takes halves away from zero, so 2.5 gives 3 and -2.5 gives -3.
  const double r = std::round(static_cast<double>(value));
  // The bound is 2^30 either way, half of what an int holds. The test is negated so that NaN, for
  // which both comparisons are false, is refused too; *out then keeps its old value.
  if (!(r >= -1073741824.0 && r <= 1073741824.0)) return false;
  *out = static_cast<int>(r);
  return true;
}

// Copies the list out of the model; a missing blob or one without float data gives an empty list,
// which leads to zero anchors rather than an error.
std::vector<float> blobFloats(const Blob* blob) {
  if (blob == nullptr || blob->float32Data() == nullptr) return {};
  return {blob->float32Data()->begin(), blob->float32Data()->end()};
}

// Corners in image pixels, with x2 and y2 counted as part of the box by the size filter in run.
struct Proposal4 {
  float x1, y1, x2, y2, score;
};

class CPUProposal final : public Execution {
 public:
  CPUProposal(Backend* backend, const Proposal* param) : Execution(backend), mParam(param) {
    const std::vector<float> ratios = blobFloats(param->ratios());
    const std::vector<float> scales = blobFloats(param->scales());
    const size_t anchors = ratios.size() * scales.size();
    // Tested before the product is narrowed to int and used as an allocation size. mAnchorCount
    // stays 0 on this path.
    if (anchors > kMostAnchors) {
      mValid = false;
      return;
    }
    mAnchorCount = static_cast<int>(anchors);
    mAnchors.reset(mAnchorCount * 4);
    const float base = static_cast<float>(param->baseSize());
    const float centre = 0.5f * base;
    float* anchor = mAnchors.get();
    // Ratios form the outer loop, so anchor k has ratio k / scales.size() and scale k %
    // scales.size(). The score and delta channels are matched to anchors by this k, so the order
    // is part of the model's contract.
    for (const float r : ratios) {
      for (const float s : scales) {
        int ws = 0, hs = 0;
        // The width is rounded first and the height derived from the rounded width. Base 16, ratio
        // 0.5 and scale 8 give ws = round(22.6) = 23 and hs = round(11.5) = 12, and around centre
        // 8 the anchor -84, -40, 100, 56. A ratio of zero or below gives no finite width, so ws
        // becomes 0 and the anchor shrinks to its centre.
        if (!roundedInt(base / std::sqrt(r), &ws)) ws = 0;
        if (!roundedInt(static_cast<float>(ws) * r, &hs)) hs = 0;
        anchor[0] = centre - 0.5f * s * static_cast<float>(ws);
        anchor[1] = centre - 0.5f * s * static_cast<float>(hs);
        anchor[2] = centre + 0.5f * s * static_cast<float>(ws);
        anchor[3] = centre + 0.5f * s * static_cast<float>(hs);
        anchor += 4;
      }
    }
    // Without anchors there is nothing to store, so the pointer does not matter; run then finds no
    // candidates and only clears the outputs.
    mValid = mAnchorCount == 0 || mAnchors.get() != nullptr;
  }

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override {
    if (inputs.size() < 3 || outputs.empty()) return kInvalidValue;
    for (const Tensor* t : std::initializer_list<const Tensor*>{inputs[0], inputs[1], outputs[0]}) {
      if (!packedFloat(t)) return kNotSupported;
    }
    // The score output is optional. Only its element type is checked here, so run limits its
    // writes by the tensor's byte size.
    if (outputs.size() > 1 && outputs[1]->getType() != ElementType::of<float>()) {
      return kNotSupported;
    }
    const Tensor* scores = inputs[0];
    const Tensor* deltas = inputs[1];
    const int a = mAnchorCount;
    // The run reads 2A score channels and 4A delta channels over the score plane.
    if (scores->channel() < 2 * a || deltas->channel() < 4 * a ||
        deltas->height() < scores->height() || deltas->width() < scores->width() ||
        TensorUtils::elementCount(inputs[2]) < 3 || inputs[2]->getType().code != TypeFloat ||
        inputs[2]->getType().bits != 32) {
      return kInvalidValue;
    }
    // Region j fills lanes of two channel groups of image j: the output is packed, one pixel.
    const Tensor* regions = outputs[0];
    // The write in run puts y2 at 4 * (rows + j), which is right only if each group holds exactly
    // one pixel per row.
    if (regions->channel() < kRegionValues || extentProduct(regions, 2) != 1) {
      return kInvalidValue;
    }
    if (!planPlanarScratch(backend(), scores, &mScoreBuffer)) return kOutOfMemory;
    // Released as soon as it is planned, so that buffers planned later may share the memory. The
    // contents therefore count only within one run, and run refills the buffer each time.
    backend()->onReleaseBuffer(&mScoreBuffer, MemoryKind::Dynamic);
    const std::vector<Tensor*> outs = outputs;
    // The task keeps the tensor pointers of this resize, and onExecute ignores its own arguments.
    // The tensors must therefore outlive the task, and a change of tensors needs a new onResize.
    // The output vector is copied because the caller's vector need not live on.
    mTask = [this, scores, deltas, info = inputs[2], outs] { run(scores, deltas, info, outs); };
    return kNoError;
  }

  ErrorCode onExecute(const std::vector<Tensor*>&, const std::vector<Tensor*>&) override {
    if (mTask) mTask();
    return kNoError;
  }

 private:
  void run(const Tensor* scores, const Tensor* deltas, const Tensor* info,
           const std::vector<Tensor*>& outputs) {
    unpackToPlanar(scores, &mScoreBuffer);
    const int a = mAnchorCount;
    const int height = scores->height();
    const int width = scores->width();
    const int deltaWidth = deltas->width();
    const int deltaArea = deltas->height() * deltaWidth;
    const float imageHeight = info->host<float>()[0];
    const float imageWidth = info->host<float>()[1];
    const float imageScale = info->host<float>()[2];
    // The minimum side is given in unscaled pixels: a minSize of 16 at an image scale of 1.5 asks
    // for 24 pixels of the network's input.
    const float minSide = static_cast<float>(mParam->minSize()) * imageScale;
    const float stride = static_cast<float>(mParam->featureStride());
    const float* planarScores = mScoreBuffer.host<float>();
    const float* delta = deltas->host<float>();
    std::vector<Proposal4> candidates;
    candidates.reserve(static_cast<size_t>(a) * height * width);
    for (int k = 0; k < a; ++k) {
      const float* anchor = mAnchors.get() + 4 * k;
      const float w = anchor[2] - anchor[0];
      const float h = anchor[3] - anchor[1];
      for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
          const float x0 = anchor[0] + static_cast<float>(x) * stride;
          const float y0 = anchor[1] + static_cast<float>(y) * stride;
          // Deltas are read in packed form: group k holds the four deltas of anchor k in its four
          // lanes, so they lie side by side. The row step is the delta map's own width, which may
          // exceed that of the score map.
          const float* d = delta + (static_cast<size_t>(k) * deltaArea + y * deltaWidth + x) * 4;
          // Centre shifts are in units of the anchor's size, and sizes are logarithmic factors.
          // For anchor -84, -40, 100, 56 (w = 184) at x = 2 with stride 16, x0 is -52; d[0] = 0.25
          // gives cx = -52 + 92 + 46 = 86, and d[2] = 0 keeps pw = 184. The box spans -6 to 178
          // and is clipped to start at 0.
          const float cx = x0 + 0.5f * w + d[0] * w;
          const float cy = y0 + 0.5f * h + d[1] * h;
          const float pw = std::exp(d[2]) * w;
          const float ph = std::exp(d[3]) * h;
          Proposal4 p;
          // Clipping to the last pixel, with the argument order chosen by std::min and std::max
          // semantics: a NaN coordinate passes the min, then loses to 0.0f in the max, so it
          // becomes 0.
          p.x1 = std::max(0.0f, std::min(cx - 0.5f * pw, imageWidth - 1));
          p.y1 = std::max(0.0f, std::min(cy - 0.5f * ph, imageHeight - 1));
          p.x2 = std::max(0.0f, std::min(cx + 0.5f * pw, imageWidth - 1));
          p.y2 = std::max(0.0f, std::min(cy + 0.5f * ph, imageHeight - 1));
          // Both edge pixels count, so a box from 10 to 25 has side 16. The negated form also
          // drops every box when minSide is NaN.
          if (!(p.x2 - p.x1 + 1 >= minSide && p.y2 - p.y1 + 1 >= minSide)) continue;
          // The 2A score channels are two blocks of A, and the second block is the one ranked:
          // with 9 anchors, anchor 0 reads channel 9.
          p.score = planarScores[(static_cast<size_t>(a + k) * height + y) * width + x];
          candidates.push_back(p);
        }
      }
    }
    const auto higher = [](const Proposal4& l, const Proposal4& r) { return l.score > r.score; };
    const int pre = mParam->preNmsCount();
    // A preNmsCount below 1 means no limit. Otherwise only the best entries are put in order,
    // which is cheaper than sorting all positions of all anchors.
    if (pre >= 1 && static_cast<size_t>(pre) < candidates.size()) {
      std::partial_sort(candidates.begin(), candidates.begin() + pre, candidates.end(), higher);
      candidates.resize(static_cast<size_t>(pre));
    } else {
      std::sort(candidates.begin(), candidates.end(), higher);
    }
    const int post = std::max(0, mParam->keptCount());
    const float threshold = mParam->nmsThreshold();
    std::vector<Proposal4> kept;
    kept.reserve(static_cast<size_t>(post));
    const auto area = [](const Proposal4& p) { return (p.x2 - p.x1) * (p.y2 - p.y1); };
    // Greedy suppression relies on the descending order: a candidate is compared only with kept
    // boxes that score at least as high, so a kept box is never removed later. Stopping at the
    // post limit saves the remaining comparisons.
    for (const Proposal4& c : candidates) {
      if (static_cast<int>(kept.size()) >= post) break;
      bool drop = false;
      for (const Proposal4& k : kept) {
        float iou = 0.0f;
        if (c.y2 >= k.y1 && c.x2 >= k.x1 && c.x1 <= k.x2 && c.y1 <= k.y2) {
          // For boxes 0, 0, 10, 10 and 5, 0, 15, 10 the intersection is 5 * 10 = 50 and the union
          // 100 + 100 - 50 = 150, so iou is 0.33. Boxes that do not meet skip this and keep 0;
          // without the test, two negative extents would multiply to a positive area.
          const float inter = (std::min(c.y2, k.y2) - std::max(c.y1, k.y1)) *
                              (std::min(c.x2, k.x2) - std::max(c.x1, k.x1));
          iou = inter / (area(c) + area(k) - inter);
        }
        if (iou > threshold) {
          drop = true;
          break;
        }
      }
      if (!drop) kept.push_back(c);
    }
    Tensor* regions = outputs[0];
    // Fewer boxes may survive than the output has rows; the clearing leaves the surplus rows and
    // the unused lanes at zero.
    std::memset(regions->host<void>(), 0, static_cast<size_t>(regions->size()));
    Tensor* scoreOut = outputs.size() > 1 ? outputs[1] : nullptr;
    if (scoreOut != nullptr) {
      std::memset(scoreOut->host<void>(), 0, static_cast<size_t>(scoreOut->size()));
    }
    const int rows = regions->length(0);
    size_t count = std::min(kept.size(), static_cast<size_t>(std::max(0, rows)));
    int scoreStride = 1;
    size_t scoreCapacity = 0;
    if (scoreOut != nullptr) {
      scoreStride = std::max(1, scoreOut->stride(0));
      scoreCapacity = static_cast<size_t>(scoreOut->size()) / sizeof(float);
    }
    float* out = regions->host<float>();
    for (size_t j = 0; j < count; ++j) {
      const Proposal4& p = kept[j];
      // Lane 0 is the image index, always image 0. The second group starts after all rows of the
      // first: with 300 rows, region 2 fills floats 8 to 11 and its y2 goes to 4 * 302 = 1208.
      out[4 * j] = 0.0f;
      out[4 * j + 1] = p.x1;
      out[4 * j + 2] = p.y1;
      out[4 * j + 3] = p.x2;
      out[4 * (rows + j)] = p.y2;
      const size_t at = j * static_cast<size_t>(scoreStride);
      if (scoreOut != nullptr && at < scoreCapacity) scoreOut->host<float>()[at] = p.score;
    }
  }

  // Not owned; it points into the model, which must outlive this object because run reads its
  // settings on each execution.
  const Proposal* mParam;
  int mAnchorCount = 0;
  AlignedStorage<float> mAnchors;
  Tensor mScoreBuffer{4, Tensor::kChannelFirst};
  std::function<void()> mTask;
};

class CPUROIPooling final : public Execution {
 public:
  CPUROIPooling(Backend* backend, const RoiPooling* param)
      : Execution(backend),
        mOutputWidth(param->pooledWidth()),
        mOutputHeight(param->pooledHeight()),
        mScale(param->spatialScale()) {}

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override {
    if (inputs.size() < 2 || outputs.empty()) return kInvalidValue;
    for (const Tensor* t : std::initializer_list<const Tensor*>{inputs[0], inputs[1], outputs[0]}) {
      if (!packedFloat(t) || t->dimensions() < 2) return kNotSupported;
    }
    if (mOutputWidth < 1 || mOutputHeight < 1) return kInvalidValue;
    const Tensor* feature = inputs[0];
    const Tensor* regions = inputs[1];
    const Tensor* output = outputs[0];
    if (feature->dimensions() < 4 || output->dimensions() < 4) return kNotSupported;
    // Each region row holds five values of one pixel; the output holds every region's grid.
    if (regions->channel() < kRegionValues || extentProduct(regions, 2) != 1 ||
        output->length(0) < regions->length(0) || output->channel() != feature->channel() ||
        output->height() != mOutputHeight || output->width() != mOutputWidth) {
      return kSizeMismatch;
    }
    TensorUtils::copyShape(regions, &mRoiBuffer);
    TensorUtils::getDescription(&mRoiBuffer)->format = DataFormat_NCHW;
    mRoiBuffer.buffer.type = ElementType::of<float>();
    TensorUtils::setLinearLayout(&mRoiBuffer);
    if (!backend()->onAcquireBuffer(&mRoiBuffer, MemoryKind::Dynamic)) return kOutOfMemory;
    backend()->onReleaseBuffer(&mRoiBuffer, MemoryKind::Dynamic);
    return kNoError;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    const Tensor* feature = inputs[0];
    const Tensor* regions = inputs[1];
    Tensor* output = outputs[0];
    const int count = regions->length(0);
    const int regionChannels = regions->channel();
    float* planar = mRoiBuffer.host<float>();
    for (int i = 0; i < count; ++i) {
      for (int c = 0; c < regionChannels; ++c) {
        // From packed to one row per region, so that roi[0] to roi[4] can be read in sequence
        // although the fifth value comes from another group.
        planar[static_cast<size_t>(i) * regionChannels + c] =
            regions->host<float>()[packedIndex(c / 4, i, 0, count, 1) + c % 4];
      }
    }
    const int images = feature->length(0);
    const int groups = (feature->channel() + 3) / 4;
    const int height = feature->height();
    const int width = feature->width();
    const size_t outPlane = static_cast<size_t>(mOutputHeight) * mOutputWidth * 4;
    const int outImages = output->length(0);
    for (int i = 0; i < count; ++i) {
      const float* roi = planar + static_cast<size_t>(i) * regionChannels;
      int xs = 0, ys = 0, xe = 0, ye = 0;
      const float batch = roi[0];
      // The range test comes before the cast to int below, and NaN fails it. Coordinates are
      // scaled from image to feature pixels: 100 at a scale of 0.0625 is 6.25, so cell 6.
      const bool usable = batch >= 0.0f && batch < static_cast<float>(images) &&
                          roundedInt(roi[1] * mScale, &xs) && roundedInt(roi[2] * mScale, &ys) &&
                          roundedInt(roi[3] * mScale, &xe) && roundedInt(roi[4] * mScale, &ye);
      for (int g = 0; g < groups; ++g) {
        // packedIndex with a plane of 1 counts lanes, so dividing by 4 gives the block number,
        // which is then scaled to whole grids. The step between groups is the output's image
        // count, which may be larger than the region count.
        float* dst = output->host<float>() + packedIndex(g, i, 0, outImages, 1) / 4 * outPlane;
        if (!usable) {
          // A region outside the batch, or with coordinates that are no numbers, pools nothing.
          std::fill(dst, dst + outPlane, 0.0f);
          continue;
        }
        const int b = static_cast<int>(batch);
        const float* src =
            feature->host<float>() + (static_cast<size_t>(g) * images + b) * height * width * 4;
        pool(src, height, width, xs, ys, xe, ye, dst);
      }
    }
    return kNoError;
  }

 private:
  void pool(const float* src, int height, int width, int xs, int ys, int xe, int ye,
            float* dst) const {
    // The end cell is included, hence the + 1; a region with its corners reversed is treated as
    // one cell wide or high.
    const float regionHeight = static_cast<float>(std::max(ye - ys + 1, 1));
    const float regionWidth = static_cast<float>(std::max(xe - xs + 1, 1));
    const float binHeight = regionHeight / static_cast<float>(mOutputHeight);
    const float binWidth = regionWidth / static_cast<float>(mOutputWidth);
    // Works in double so that a start near the int limit plus an offset cannot overflow before it
    // is clamped to the map.
    const auto clampTo = [](double v, int limit) {
      return static_cast<int>(std::clamp(v, 0.0, static_cast<double>(limit)));
    };
    float rowSum = 0.0f;
    // The sum advances in the loop header, so the continue below still moves to the next bin.
    for (int p = 0; p < mOutputHeight; ++p, rowSum += binHeight) {
      float* row = dst + static_cast<size_t>(p) * mOutputWidth * 4;
      const int hStart = clampTo(ys + std::floor(static_cast<double>(rowSum)), height);
      const int hEnd = clampTo(ys + std::ceil(static_cast<double>(rowSum + binHeight)), height);
      if (hEnd <= hStart) {
        std::fill(row, row + static_cast<size_t>(mOutputWidth) * 4, 0.0f);
        continue;
      }
      float columnSum = 0.0f;
      for (int q = 0; q < mOutputWidth; ++q, columnSum += binWidth) {
        float* lanes = row + static_cast<size_t>(q) * 4;
        // Start rounds down and end rounds up, so neighbouring bins may share a cell and no cell
        // is skipped. A region from 2 to 6 in two bins has binWidth 2.5: the first covers columns
        // 2 to 4, the second 4 to 6.
        const int wStart = clampTo(xs + std::floor(static_cast<double>(columnSum)), width);
        const int wEnd = clampTo(xs + std::ceil(static_cast<double>(columnSum + binWidth)), width);
        if (wEnd <= wStart) {
          std::fill(lanes, lanes + 4, 0.0f);
          continue;
        }
        // The bin holds at least one pixel here. A NaN pixel never replaces the best value,
        // because std::max keeps its first argument when the comparison is false.
        float best[4] = {kLowestFloat, kLowestFloat, kLowestFloat, kLowestFloat};
        for (int y = hStart; y < hEnd; ++y) {
          for (int x = wStart; x < wEnd; ++x) {
            const float* pixel = src + (static_cast<size_t>(y) * width + x) * 4;
            for (int l = 0; l < 4; ++l) best[l] = std::max(best[l], pixel[l]);
          }
        }
        std::copy(best, best + 4, lanes);
      }
    }
  }

  int mOutputWidth;
  int mOutputHeight;
  float mScale;
  Tensor mRoiBuffer{4, Tensor::kChannelFirst};
};

class CPUProposalCreator final : public CPUBackend::Creator {
 public:
  std::unique_ptr<Execution> onCreate(const std::vector<Tensor*>&, const std::vector<Tensor*>&,
                                      const Op* op, Backend* backend) const override {
    const Proposal* param = op != nullptr ? op->main_as_Proposal() : nullptr;
    if (param == nullptr) return nullptr;
    return std::make_unique<CPUProposal>(backend, param);
  }
};

class CPUROIPoolingCreator final : public CPUBackend::Creator {
 public:
  std::unique_ptr<Execution> onCreate(const std::vector<Tensor*>&, const std::vector<Tensor*>&,
                                      const Op* op, Backend* backend) const override {
    const RoiPooling* param = op != nullptr ? op->main_as_RoiPooling() : nullptr;
    if (param == nullptr) return nullptr;
    return std::make_unique<CPUROIPooling>(backend, param);
  }
};

}  // namespace

void registerProposalCreators() {
  // The creators are static because addCreator is given their addresses, which must stay valid
  // after this function returns.
  static const CPUProposalCreator proposal;
  static const CPUROIPoolingCreator roiPooling;
  CPUBackend::addCreator(OpType_Proposal, &proposal);
  CPUBackend::addCreator(OpType_ROIPooling, &roiPooling);
}

}  // namespace Tavro
