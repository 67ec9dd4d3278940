// The Cast operator: element-by-element conversions between the element types it supports.

#include <cmath>
#include <cstring>
#include <limits>

#include "base/logging.h"
#include "inference/tavro/backend/cpu/cpu_backend.h"
#include "inference/tavro/backend/cpu/cpu_tensor_converter.h"
#include "inference/tavro/core/tensor_utils.h"

namespace Tavro {
namespace {

// Truncation toward zero that gives 0 for NaN and saturates outside the 32-bit range, so that no
// value makes the conversion undefined.
int32_t truncateToInt32(float x) {
  if (std::isnan(x)) return 0;
  if (x >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
  if (x <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(x);
}

int elementCount(const Tensor* tensor, const CoreFunctions* core) {
  const int bytes = cpuElementBytes(tensor, core);
  return bytes > 0 ? std::max(tensor->size(), 0) / bytes : 0;
}

template <typename From, typename To, typename Convert>
class CastExecution final : public Execution {
 public:
  CastExecution(Backend* backend, Convert convert) : Execution(backend), mConvert(convert) {}
  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    const auto* core = static_cast<CPUBackend*>(backend())->coreFunctions();
    const int n = elementCount(inputs[0], core);
    const auto* in = inputs[0]->host<const From>();
    auto* out = outputs[0]->host<To>();
    for (int i = 0; i < n; ++i) out[i] = mConvert(in[i]);
    return kNoError;
  }

 private:
  Convert mConvert;
};

template <typename From, typename To, typename Convert>
std::unique_ptr<Execution> makeCast(Backend* backend, Convert convert) {
  return std::make_unique<CastExecution<From, To, Convert>>(backend, convert);
}

class CopyCast final : public Execution {
 public:
  using Execution::Execution;
  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    const int size = inputs[0]->size();
    if (size != outputs[0]->size()) return kSizeMismatch;
    if (size > 0) std::memcpy(outputs[0]->buffer.host, inputs[0]->buffer.host, size);
    return kNoError;
  }
};

class CastCreator final : public CPUBackend::Creator {
 public:
  std::unique_ptr<Execution> onCreate(const std::vector<Tensor*>& inputs,
                                      const std::vector<Tensor*>& outputs, const Op* op,
                                      Backend* backend) const override {
    if (inputs.empty() || outputs.empty()) return nullptr;
    const auto* param = op != nullptr ? op->main_as_CastParam() : nullptr;
    const int source = param != nullptr ? param->extraInt0() : 0;
    const int destination = param != nullptr ? param->dstType() : 0;
    const ElementType in = inputs[0]->getType();
    if (in.bytes() * 8 == 32 && destination == DataType_BOOL) {
      return makeCast<uint32_t, int32_t>(backend,
                                         [](uint32_t x) { return x != 0 ? int32_t{1} : 0; });
    }
    if (in == outputs[0]->getType()) return std::make_unique<CopyCast>(backend);
    int mapped = destination;
    if (mapped == DataType_INT64 || mapped == DataType_BOOL) mapped = DataType_INT32;
    if (mapped == DataType_DOUBLE) mapped = DataType_FLOAT;
    const ElementType f32{TypeFloat, 32, 1};
    const ElementType i32{TypeInt, 32, 1};
    const ElementType u8{TypeUInt, 8, 1};
    const ElementType i8{TypeInt, 8, 1};
    if (mapped == DataType_FLOAT) {
      if (in == i32) return makeCast<int32_t, float>(backend, [](int32_t x) { return float(x); });
      if (in == u8) return makeCast<uint8_t, float>(backend, [](uint8_t x) { return float(x); });
      if (in == i8) return makeCast<int8_t, float>(backend, [](int8_t x) { return float(x); });
    }
    if (mapped == DataType_INT32) {
      if (in == f32) return makeCast<float, int32_t>(backend, truncateToInt32);
      if (in == u8)
        return makeCast<uint8_t, int32_t>(backend, [](uint8_t x) { return int32_t(x); });
      if (in == i8) return makeCast<int8_t, int32_t>(backend, [](int8_t x) { return int32_t(x); });
    }
    if (mapped == DataType_UINT8) {
      if (in == f32) {
        return makeCast<float, uint8_t>(
            backend, [](float x) { return static_cast<uint8_t>(truncateToInt32(x) & 0xff); });
      }
      if (in == i32) {
        return makeCast<int32_t, uint8_t>(
            backend, [](int32_t x) { return static_cast<uint8_t>(static_cast<uint32_t>(x)); });
      }
    }
    if (mapped == DataType_INT8 && in == f32) {
      return makeCast<float, int8_t>(backend, [](float x) {
        return static_cast<int8_t>(static_cast<uint8_t>(truncateToInt32(x) & 0xff));
      });
    }
    NEXO_LOGF(LS_ERROR, "Tavro", "Don't support cast form %d to %d", source, destination);
    return nullptr;
  }
};

}  // namespace

void registerCastCreator() {
  static const CastCreator creator;
  CPUBackend::addCreator(OpType_Cast, &creator);
}

}  // namespace Tavro
