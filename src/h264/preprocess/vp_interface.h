// The pre-processing library: the conversions and analyses that run on a picture before it is
// encoded. Each is addressed by a method id and driven as Set, Process, Get with the records of
// vp_params.h. One lock serialises the calls on an object, so any thread may use it.
#pragma once

#include <cstdint>
#include <memory>

#include "h264/common/cpu_features.h"
#include "h264/preprocess/vp_params.h"

namespace h264 {

enum VpResult : int32_t {
  kVpOk = 0,
  kVpInvalidParameter = -2,
  kVpNotSupported = -4,
};

// Unless noted, Process takes the current picture and its reference.
enum VpMethod : int32_t {
  kVpNoMethod = 1,
  kVpDenoise = 2,              // In place; no second picture, no record.
  kVpSceneChangeVideo = 3,     // SVpSceneChangeResult
  kVpSceneChangeScreen = 4,    // SVpSceneChangeResult
  kVpDownsample = 5,           // From the first picture into the second; no record.
  kVpVaaStatistics = 6,        // SVpVaaParam
  kVpBackgroundDetection = 7,  // SVpBgdParam
  kVpAdaptiveQuant = 8,        // AdaptiveQuantParam
  kVpComplexityAnalysis = 9,   // SVpComplexityParam
  kVpComplexityScreen = 10,    // SVpScreenComplexityParam
  kVpImageRotate = 11,         // Always answers kVpNotSupported.
  kVpScrollDetection = 12,     // SVpScrollParam
};

// Every operation returns a VpResult. Only the low byte of a method counts, clamped to 1..12.
class IZuziVP {
 public:
  virtual ~IZuziVP() = default;
  virtual int32_t Init(int32_t method, void* config) = 0;
  virtual int32_t Uninit(int32_t method) = 0;
  virtual int32_t Flush(int32_t method) = 0;
  // A null descriptor and a null first plane both mean that the picture is missing.
  virtual int32_t Process(int32_t method, const SVpPicture* source,
                          const SVpPicture* destination) = 0;
  virtual int32_t Get(int32_t method, void* param) = 0;
  virtual int32_t Set(int32_t method, const void* param) = 0;
  virtual int32_t Extension(int32_t method, void* in, void* out) = 0;
};

// The same interface for callers that cannot call virtual functions.
struct SVpFuncTable {
  void* context;
  int32_t (*Init)(void* context, int32_t method, void* config);
  int32_t (*Uninit)(void* context, int32_t method);
  int32_t (*Flush)(void* context, int32_t method);
  int32_t (*Process)(void* context, int32_t method, const SVpPicture* source,
                     const SVpPicture* destination);
  int32_t (*Get)(void* context, int32_t method, void* param);
  int32_t (*Set)(void* context, int32_t method, const void* param);
  int32_t (*Extension)(void* context, int32_t method, void* in, void* out);
};

// The object form, owned. `cpu_mask` limits the instruction sets that its kernels may use.
std::unique_ptr<IZuziVP> CreateVpInterface(uint32_t cpu_mask = kCpuMaskAll);

// A version word with this bit asks for an IZuziVP, one with only lower bits for an SVpFuncTable.
inline constexpr int32_t kVpVersionObjectForm = 0x8000;

int32_t CreateVpInterface(void** handle, int32_t version, uint32_t cpu_mask = kCpuMaskAll);
int32_t DestroyVpInterface(void* handle, int32_t version);

}  // namespace h264
