// Sequence generators (Range, LinSpace), the band mask of MatrixBandPart and AsString, which
// formats floats and booleans as strings.

#include <locale.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>

#include "inference/tavro/backend/cpu/cpu_backend.h"
#include "inference/tavro/backend/cpu/cpu_creators.h"
#include "inference/tavro/backend/cpu/cpu_operator_families.h"
#include "inference/tavro/compute/block_kernels.h"
#include "inference/tavro/core/tensor_utils.h"

namespace Tavro {
namespace {

// Range accumulates by repeated addition, never start + i * delta. Integers wrap.
template <typename T>
class CPURange final : public Execution {
 public:
  using Execution::Execution;

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    if (inputs.size() < 3) return kInvalidValue;
    Tensor* output = outputs[0];
    for (const Tensor* t : {inputs[0], inputs[2], output}) {
      if (t->getType() != ElementType::of<T>()) return kNotSupported;
    }
    if (TensorUtils::storedElementCount(inputs[0]) < 1 ||
        TensorUtils::storedElementCount(inputs[2]) < 1 || output->dimensions() < 1) {
      return kInvalidValue;
    }
    const int64_t n =
        std::min<int64_t>(std::max(0, output->length(0)), TensorUtils::storedElementCount(output));
    T acc = inputs[0]->host<T>()[0];
    const T delta = inputs[2]->host<T>()[0];
    T* out = output->host<T>();
    for (int64_t i = 0; i < n; ++i) {
      out[i] = acc;
      if constexpr (std::is_integral_v<T>) {
        acc = static_cast<T>(static_cast<uint32_t>(acc) + static_cast<uint32_t>(delta));
      } else {
        acc = acc + delta;
      }
    }
    return kNoError;
  }
};

class CPULinSpace final : public Execution {
 public:
  using Execution::Execution;

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    if (inputs.size() < 3) return kInvalidValue;
    const auto isFloat = [](const Tensor* t) {
      return t->getType() == ElementType::of<float>() && TensorUtils::storedElementCount(t) >= 1;
    };
    if (!isFloat(inputs[0]) || !isFloat(inputs[1]) ||
        inputs[2]->getType() != ElementType::of<int32_t>() ||
        TensorUtils::storedElementCount(inputs[2]) < 1 ||
        outputs[0]->getType() != ElementType::of<float>()) {
      return kInvalidValue;
    }
    const float a = inputs[0]->host<float>()[0];
    const float b = inputs[1]->host<float>()[0];
    const int num = inputs[2]->host<int32_t>()[0];
    if (num < 1) return kInvalidValue;
    if (num > TensorUtils::storedElementCount(outputs[0])) return kSizeMismatch;
    float* out = outputs[0]->host<float>();
    out[0] = a;
    if (num == 1) return kNoError;
    out[num - 1] = b;
    const float step = (b - a) / static_cast<float>(num - 1);
    for (int i = 1; i < num - 1; ++i) out[i] = step * static_cast<float>(i) + a;
    return kNoError;
  }
};

class CPUMatrixBandPart final : public Execution {
 public:
  using Execution::Execution;

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override {
    if (inputs.size() < 3 || outputs.empty()) return kInvalidValue;
    const Tensor* x = inputs[0];
    if (x->dimensions() < 2 || x->getType() != ElementType::of<float>() ||
        outputs[0]->getType() != ElementType::of<float>() ||
        TensorUtils::storedElementCount(outputs[0]) < TensorUtils::elementCount(x) ||
        TensorUtils::getDescription(x)->format == DataFormat_NC4HW4) {
      return kNotSupported;
    }
    mRows = x->length(x->dimensions() - 2);
    mColumns = x->length(x->dimensions() - 1);
    if (mRows < 0 || mColumns < 0 || int64_t{mRows} * mColumns > INT32_MAX) return kInvalidValue;
    mMask = std::make_shared<Tensor>(2, Tensor::kChannelPacked4);
    mMask->setLength(0, 1);
    mMask->setLength(1, std::max(1, mRows * mColumns));
    TensorUtils::setLinearLayout(mMask.get());
    if (!backend()->onAcquireBuffer(mMask.get(), MemoryKind::Dynamic)) return kOutOfMemory;
    backend()->onReleaseBuffer(mMask.get(), MemoryKind::Dynamic);
    return kNoError;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    const auto scalar = [](const Tensor* t, int32_t* value) {
      if (t->getType() != ElementType::of<int32_t>() || TensorUtils::storedElementCount(t) < 1)
        return false;
      *value = t->host<int32_t>()[0];
      return true;
    };
    int32_t lower = 0, upper = 0;
    if (!scalar(inputs[1], &lower) || !scalar(inputs[2], &upper)) return kInvalidValue;
    float* mask = mMask->host<float>();
    for (int i = 0; i < mRows; ++i) {
      for (int j = 0; j < mColumns; ++j) {
        const bool inBand = (lower < 0 || i - j <= lower) && (upper < 0 || j - i <= upper);
        mask[static_cast<size_t>(i) * mColumns + j] = inBand ? 1.0f : 0.0f;
      }
    }
    const Tensor* x = inputs[0];
    int64_t batch = 1;
    for (int d = 0; d + 2 < x->dimensions(); ++d) batch *= x->length(d);
    if (batch < 1) return kNoError;
    const size_t plane = static_cast<size_t>(mRows) * mColumns;
    for (int64_t b = 0; b < batch; ++b) {
      elementProduct(outputs[0]->host<float>() + b * plane, x->host<float>() + b * plane, mask,
                     plane, 0, 0, 0, 1);
    }
    return kNoError;
  }

 private:
  int mRows = 0;
  int mColumns = 0;
  std::shared_ptr<Tensor> mMask;
};

// The DataType codes AsString knows.
enum AsStringType : int32_t {
  kAsFloat = 1,
  kAsDouble = 2,
  kAsInt32 = 3,
  kAsInt8 = 6,
  kAsComplex64 = 8,
  kAsInt64 = 9,
  kAsBool = 10,
};

constexpr size_t kFormattedBytes = 30;

// The fixed "C" numeric conventions, whatever locale the process runs under.
locale_t numericLocale() {
  static const locale_t kLocale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
  return kLocale;
}

char* copyString(const char* text) {
  const size_t n = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(std::malloc(n));
  if (copy != nullptr) std::memcpy(copy, text, n);
  return copy;
}

class CPUAsString final : public Execution {
 public:
  CPUAsString(Backend* backend, const AsStringParam* param) : Execution(backend) {
    if (param != nullptr) {
      mValueType = param->dataType();
      mPrecision = param->precision();
      mScientific = param->scientific();
      mShortest = param->shortest();
      mWidth = param->width();
      if (param->fill() != nullptr) mFill = param->fill()->str();
    }
  }

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override {
    // The fill text goes into a format string: only printf's flag characters may.
    if (mFill.find_first_not_of("0-+# ") != std::string::npos) return kInvalidValue;
    if (inputs.empty() || outputs.empty()) return kInvalidValue;
    const ElementType out = outputs[0]->getType();
    if (out.code != TypeHandle || out.bytes() != sizeof(char*)) return kNotSupported;
    return kNoError;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    Tensor* output = outputs[0];
    TensorUtils::clearHandleData(output);
    if (mFill.find_first_not_of("0-+# ") != std::string::npos) return kInvalidValue;
    const std::string format = buildFormat();
    const Tensor* input = inputs[0];
    const int64_t n = TensorUtils::storedElementCount(input);
    if (mValueType != kAsBool && mValueType != kAsFloat) return kNotSupported;
    if (n > TensorUtils::storedElementCount(output) || input->getType().bytes() != 4)
      return kSizeMismatch;
    if (mValueType == kAsFloat && input->getType() != ElementType::of<float>()) {
      return kNotSupported;
    }
    auto** strings = output->host<char*>();
    if (mValueType == kAsBool) {
      const int32_t* values = input->host<int32_t>();
      for (int64_t i = 0; i < n; ++i) strings[i] = copyString(values[i] > 0 ? "true" : "false");
      return kNoError;
    }
    const float* values = input->host<float>();
    const locale_t previous = uselocale(numericLocale());
    char text[kFormattedBytes];
    for (int64_t i = 0; i < n; ++i) {
      text[0] = '\0';
      if (std::snprintf(text, sizeof(text), format.c_str(), static_cast<double>(values[i])) < 0) {
        text[0] = '\0';
      }
      strings[i] = copyString(text);
    }
    uselocale(previous);
    return kNoError;
  }

 private:
  std::string buildFormat() const {
    std::string format = "%";
    if (mWidth >= 0) format += mFill + std::to_string(mWidth);
    if (mPrecision >= 0) format += "." + std::to_string(mPrecision);
    switch (mValueType) {
      case kAsFloat:
      case kAsDouble:
      case kAsComplex64:
        format += mShortest ? "g" : (mScientific ? "e" : "f");
        break;
      case kAsInt32:
      case kAsInt8:
        format += "d";
        break;
      case kAsInt64:
        format += "lld";
        break;
      default:
        break;
    }
    if (mValueType == kAsComplex64) format = "(" + format + "," + format + ")";
    return format;
  }

  int32_t mWidth = 0;
  int32_t mPrecision = 0;
  bool mScientific = false;
  bool mShortest = false;
  std::string mFill;
  int32_t mValueType = 0;
};

class CPURangeCreator final : public CPUBackend::Creator {
 public:
  std::unique_ptr<Execution> onCreate(const std::vector<Tensor*>& inputs,
                                      const std::vector<Tensor*>& outputs, const Op*,
                                      Backend* backend) const override {
    if (inputs.empty() || outputs.empty()) return nullptr;
    const uint32_t code = inputs[0]->getType().code;
    if (code == TypeInt) return std::make_unique<CPURange<int32_t>>(backend);
    if (code == TypeFloat) return std::make_unique<CPURange<float>>(backend);
    return nullptr;
  }
};

class CPUAsStringCreator final : public CPUBackend::Creator {
 public:
  std::unique_ptr<Execution> onCreate(const std::vector<Tensor*>& inputs,
                                      const std::vector<Tensor*>& outputs, const Op* op,
                                      Backend* backend) const override {
    if (inputs.empty() || outputs.empty() || op == nullptr) return nullptr;
    return std::make_unique<CPUAsString>(backend, op->main_as_AsStringParam());
  }
};

}  // namespace

void registerSequenceOpCreators() {
  static const CPURangeCreator range;
  static const SimpleCreator<CPULinSpace> linSpace;
  static const SimpleCreator<CPUMatrixBandPart> bandPart;
  static const CPUAsStringCreator asString;
  CPUBackend::addCreator(OpType_Range, &range);
  CPUBackend::addCreator(OpType_LinSpace, &linSpace);
  CPUBackend::addCreator(OpType_MatrixBandPart, &bandPart);
  CPUBackend::addCreator(OpType_AsString, &asString);
}

}  // namespace Tavro
