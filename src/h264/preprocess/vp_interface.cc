/*
 * Routes each pre-processing call by method id to a strategy object. The frame work builds its
 * strategies once, in the constructor, so looking one up needs no lock, while one mutex guards the
 * calls into them. Process checks the pictures first; Get and Set share one path. Callers receive
 * either the object or a table of plain functions that forward to it, and must destroy it with a
 * version word that selects the same form.
 */
#include "h264/preprocess/vp_interface.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "h264/preprocess/strategy.h"
#include "h264/preprocess/vp_kernels.h"

namespace h264 {
namespace {

// All fifteen lower bits, 0x7fff, so that any one of them asks for the table.
constexpr int32_t kVersionTableForm = kVpVersionObjectForm - 1;
constexpr int64_t kLargestPicture = 36864 * kVpMbSize * kVpMbSize;

// The angle would travel in the method argument, which the frame work keeps to itself.
class CImageRotating final : public IStrategy {
 public:
  VpResult Process(const SVpPicture&, const SVpPicture&) override { return kVpNotSupported; }
};

// An id without a strategy, such as kVpNoMethod, leaves a null slot, which Process reports as
// unsupported while Get and Set answer kVpOk.
std::unique_ptr<IStrategy> CreateStrategy(int method, const SVpKernels& kernels) {
  switch (method) {
    case kVpDenoise:
      return CreateDenoiser(kernels);
    case kVpSceneChangeVideo:
    case kVpSceneChangeScreen:
      return CreateSceneChangeDetection(kernels, method == kVpSceneChangeScreen);
    case kVpDownsample:
      return CreateDownsampling(kernels);
    case kVpVaaStatistics:
      return CreateVaaCalculation(kernels);
    case kVpBackgroundDetection:
      return CreateBackgroundDetection();
    case kVpAdaptiveQuant:
      return CreateAdaptiveQuantization();
    case kVpComplexityAnalysis:
      return CreateComplexityAnalysis();
    case kVpComplexityScreen:
      return CreateComplexityAnalysisScreen(kernels);
    case kVpImageRotate:
      return std::make_unique<CImageRotating>();
    case kVpScrollDetection:
      return CreateScrollDetection();
    default:
      return nullptr;
  }
}

// Keeps the index inside the strategy array for every input: 0x105 becomes 5, 0 becomes 1, and -1
// becomes 255 and then 12.
int ReduceMethod(int32_t method) {
  return std::clamp<int>(method & 0xff, kVpNoMethod, kVpScrollDetection);
}

// A missing picture passes. The area is multiplied in 64 bits, since two large sides would
// overflow 32.
bool HasValidGeometry(const SVpPicture& picture) {
  if (!IsPresent(picture)) return true;
  const SVpRect& rect = picture.rect;
  return rect.width > 0 && rect.height > 0 &&
         int64_t{rect.width} * rect.height <= kLargestPicture && rect.top < rect.height &&
         rect.left < rect.width && rect.width <= picture.strides[0];
}

bool HaveValidFormats(const SVpPicture& source, const SVpPicture& destination) {
  if (!IsPresent(source)) return true;
  return (source.format == kVpFormatI420 || source.format == kVpFormatYv12) &&
         (!IsPresent(destination) || destination.format == source.format);
}

class CVpFrameWork final : public IZuziVP {
 public:
  explicit CVpFrameWork(uint32_t cpu_mask)
      : kernels_(MakeVpKernels(ZuziDetectCpuFeatures() & cpu_mask)) {
    for (int method = kVpNoMethod; method <= kVpScrollDetection; ++method) {
      strategies_[method] = CreateStrategy(method, kernels_);
    }
  }

  // Every strategy is ready from its construction on and holds nothing back.
  int32_t Init(int32_t, void*) override { return kVpOk; }
  int32_t Uninit(int32_t) override { return kVpOk; }
  int32_t Flush(int32_t) override { return kVpOk; }
  int32_t Extension(int32_t, void*, void*) override { return kVpOk; }

  int32_t Process(int32_t method, const SVpPicture* source,
                  const SVpPicture* destination) override {
    // A null descriptor becomes an empty one, so that the checks below meet only one kind of
    // missing picture.
    const SVpPicture first = source ? *source : SVpPicture();
    const SVpPicture second = destination ? *destination : SVpPicture();
    IStrategy* strategy = StrategyFor(method);
    // Geometry is judged before support, so a bad rectangle gives kVpInvalidParameter even for a
    // method without a strategy.
    if (!HasValidGeometry(first) || !HasValidGeometry(second)) return kVpInvalidParameter;
    if (!strategy) return kVpNotSupported;
    if (!HaveValidFormats(first, second)) return kVpInvalidParameter;
    std::lock_guard lock(mutex_);
    return strategy->Process(first, second);
  }

  int32_t Get(int32_t method, void* param) override {
    return Exchange(method, &IStrategy::Get, param);
  }
  int32_t Set(int32_t method, const void* param) override {
    return Exchange(method, &IStrategy::Set, param);
  }

 private:
  IStrategy* StrategyFor(int32_t method) const { return strategies_[ReduceMethod(method)].get(); }

  // Pointer is void* for Get and const void* for Set, which lets one body serve both.
  template <typename Pointer>
  VpResult Exchange(int32_t method, VpResult (IStrategy::*operation)(Pointer), Pointer param) {
    if (!param) return kVpInvalidParameter;
    IStrategy* strategy = StrategyFor(method);
    std::lock_guard lock(mutex_);
    return strategy ? (strategy->*operation)(param) : kVpOk;
  }

  // Declared before the strategies, which are created from a reference to it, and therefore
  // destroyed after them.
  const SVpKernels kernels_;
  std::array<std::unique_ptr<IStrategy>, kVpScrollDetection + 1> strategies_;
  std::mutex mutex_;
};

// The operation is a template argument, so that each instance is an ordinary function whose
// address fits the table.
template <auto kOperation, typename... Arguments>
int32_t Forward(void* context, Arguments... arguments) {
  if (!context) return kVpInvalidParameter;
  return (static_cast<IZuziVP*>(context)->*kOperation)(arguments...);
}

}  // namespace

std::unique_ptr<IZuziVP> CreateVpInterface(uint32_t cpu_mask) {
  return std::make_unique<CVpFrameWork>(cpu_mask);
}

int32_t CreateVpInterface(void** handle, int32_t version, uint32_t cpu_mask) {
  if (!handle || !(version & (kVpVersionObjectForm | kVersionTableForm)))
    return kVpInvalidParameter;
  std::unique_ptr<IZuziVP> object = CreateVpInterface(cpu_mask);
  // The object form wins when both kinds of bits are set: 0x8001 gives an object, 0x0001 a table.
  if (version & kVpVersionObjectForm) {
    *handle = object.release();
    return kVpOk;
  }
  *handle = new SVpFuncTable{.context = object.release(),
                             .Init = Forward<&IZuziVP::Init>,
                             .Uninit = Forward<&IZuziVP::Uninit>,
                             .Flush = Forward<&IZuziVP::Flush>,
                             .Process = Forward<&IZuziVP::Process>,
                             .Get = Forward<&IZuziVP::Get>,
                             .Set = Forward<&IZuziVP::Set>,
                             .Extension = Forward<&IZuziVP::Extension>};
  return kVpOk;
}

int32_t DestroyVpInterface(void* handle, int32_t version) {
  if (version & kVpVersionObjectForm) {
    delete static_cast<IZuziVP*>(handle);
    return kVpOk;
  }
  if (!(version & kVersionTableForm)) return kVpInvalidParameter;
  const std::unique_ptr<SVpFuncTable> table(static_cast<SVpFuncTable*>(handle));
  // The table holds its context as a plain pointer, so the object has to be deleted separately. A
  // null handle is accepted in both forms.
  if (table) delete static_cast<IZuziVP*>(table->context);
  return kVpOk;
}

}  // namespace h264
