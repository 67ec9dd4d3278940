// Operators that select, deduplicate and scatter elements by index: TopKV2, Unique, SetDiff1D,
// ScatterNd and UnravelIndex, over plain row-major buffers. Counts and indexes come from the
// run's tensors, so every write is held to what the output was sized for.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/logging.h"
#include "inference/tavro/backend/cpu/cpu_backend.h"
#include "inference/tavro/backend/cpu/cpu_creators.h"
#include "inference/tavro/backend/cpu/cpu_operator_families.h"
#include "inference/tavro/compute/parallel_for.h"
#include "inference/tavro/core/tensor_utils.h"

namespace Tavro {
namespace {

// Five independent executions, each doing its checks and its work in onExecute because counts such
// as k or the number of distinct values are known only then. They measure tensors with
// storedElementCount and compare that with what they are about to write. TopKV2 and ScatterNd
// accept many number types and reach their typed loops through visitNumberType, while the others
// take 32-bit integers only. No execution keeps state between runs.
bool isInt32(const Tensor* t) { return t->getType() == ElementType::of<int32_t>(); }

// Calls `f` with a null pointer of the plain number type that `type` holds, and says whether it
// held one: floating point of 32 and 64 bits, signed and unsigned integers of 8 to 64 bits.
template <typename F>
bool visitNumberType(ElementType type, F&& f) {
  // The null pointer serves only to carry its type into `f`, which recovers it with decltype and
  // must not dereference it. The chain of || stops at the first match, so `f` runs at most once.
  // Callers pass an empty lambda to ask merely whether a type is supported.
  const auto one = [&](auto* tag) {
    if (type != ElementType::of<std::remove_pointer_t<decltype(tag)>>()) return false;
    f(tag);
    return true;
  };
  return one(static_cast<float*>(nullptr)) || one(static_cast<double*>(nullptr)) ||
         one(static_cast<int8_t*>(nullptr)) || one(static_cast<int16_t*>(nullptr)) ||
         one(static_cast<int32_t*>(nullptr)) || one(static_cast<int64_t*>(nullptr)) ||
         one(static_cast<uint8_t*>(nullptr)) || one(static_cast<uint16_t*>(nullptr)) ||
         one(static_cast<uint32_t*>(nullptr)) || one(static_cast<uint64_t*>(nullptr));
}

// The strict comparison keeps the earliest of equal maxima: {3, 7, 7} gives value 7 at index 1.
// The row must hold at least one element, which the caller ensures by returning early on empty
// rows.
template <typename T>
void topOne(const T* row, int length, T* value, int32_t* index) {
  int best = 0;
  for (int i = 1; i < length; ++i) {
    if (row[i] > row[best]) best = i;
  }
  *value = row[best];
  *index = best;
}

// The best min(k, length) positions of a row in order: larger values first, equal values by
// position. `heap` is reused across rows.
template <typename T>
void topK(const T* row, int length, int k, std::vector<int32_t>& heap) {
  // Breaking ties by position gives equal values a definite order, so the result does not depend
  // on how the heap happens to arrange them.
  const auto precedes = [row](int32_t a, int32_t b) {
    return row[a] > row[b] || (!(row[b] > row[a]) && a < b);
  };
  heap.clear();
  const size_t keep = static_cast<size_t>(std::min(k, length));
  for (int32_t i = 0; i < length; ++i) {
    if (heap.size() < keep) {
      heap.push_back(i);
      // The heap is built once, when the last free place is filled; until then the vector is just
      // a list. Since `keep` never exceeds the length, this point is reached even when k is larger
      // than the row.
      if (heap.size() == keep) std::make_heap(heap.begin(), heap.end(), precedes);
      continue;
    }
    // The root is the worst kept position.
    if (precedes(i, heap.front())) {
      // pop_heap moves the root to the back, where the new position replaces it. For {4, 9, 4, 7}
      // and k = 2, position 2 loses its tie with position 0, position 3 then evicts position 0,
      // and the sorted result is {1, 3}.
      std::pop_heap(heap.begin(), heap.end(), precedes);
      heap.back() = i;
      std::push_heap(heap.begin(), heap.end(), precedes);
    }
  }
  // A heap only fixes which element is at the root, so the kept positions still need sorting into
  // best-first order.
  std::sort(heap.begin(), heap.end(), precedes);
}

// Rows run along the last dimension of the input. Output 0 receives the values and output 1 their
// positions within the row.
class CPUTopKV2 final : public Execution {
 public:
  using Execution::Execution;

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    if (inputs.size() < 2 || outputs.size() < 2) return kInvalidValue;
    const Tensor* input = inputs[0];
    if (!isInt32(inputs[1]) || TensorUtils::storedElementCount(inputs[1]) < 1 ||
        input->dimensions() < 1) {
      return kInvalidValue;
    }
    const int k = inputs[1]->host<int32_t>()[0];
    if (!visitNumberType(input->getType(), [](auto*) {})) {
      NEXO_LOGF(LS_ERROR, "Tavro", "TopKV2 data type not supported");
      return kNotSupported;
    }
    if (k < 0 || !isInt32(outputs[1]) || outputs[0]->getType() != input->getType()) {
      return kInvalidValue;
    }
    const int rowLength = input->length(input->dimensions() - 1);
    // With k = 0 there is nothing to write, and an empty row would make the division below divide
    // by zero.
    if (k == 0 || rowLength <= 0) return kNoError;
    const int64_t rows = TensorUtils::storedElementCount(input) / rowLength;
    // Both outputs need k places per row, even where k exceeds the row length, because run()
    // spaces its rows k apart.
    if (TensorUtils::storedElementCount(outputs[0]) < rows * k ||
        TensorUtils::storedElementCount(outputs[1]) < rows * k)
      return kSizeMismatch;
    visitNumberType(input->getType(), [&](auto* tag) {
      using T = std::remove_pointer_t<decltype(tag)>;
      run(input->host<T>(), rows, rowLength, k, outputs[0]->host<T>(), outputs[1]->host<int32_t>(),
          static_cast<const CPUBackend*>(backend())->threadNumber());
    });
    return kNoError;
  }

 private:
  template <typename T>
  static void run(const T* in, int64_t rows, int rowLength, int k, T* values, int32_t* indices,
                  int threads) {
    // A single maximum needs no heap and each row writes only its own slot, so the rows can be
    // shared among threads. The general path reuses one heap across rows and therefore runs
    // serially.
    if (k == 1) {
      parallelForThreads(static_cast<size_t>(rows), threads, [&](size_t r) {
        topOne(in + r * rowLength, rowLength, values + r, indices + r);
      });
      return;
    }
    std::vector<int32_t> heap;
    heap.reserve(static_cast<size_t>(std::min(k, rowLength)) + 1);
    for (int64_t r = 0; r < rows; ++r) {
      const T* row = in + r * rowLength;
      topK(row, rowLength, k, heap);
      // The heap holds min(k, rowLength) entries while rows start k apart. With k = 5 and rows of
      // 3, row 1 begins at slot 5 and slots 3 and 4 are not written.
      for (size_t m = 0; m < heap.size(); ++m) {
        indices[r * k + static_cast<int64_t>(m)] = heap[m];
        values[r * k + static_cast<int64_t>(m)] = row[heap[m]];
      }
    }
  }
};

// Keeps distinct values in order of first appearance. The optional second output maps every input
// element to its value's place in the first: {5, 3, 5} gives {5, 3} and {0, 1, 0}.
class CPUUnique final : public Execution {
 public:
  using Execution::Execution;

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    const Tensor* input = inputs[0];
    if (input->getType().code != TypeInt || !isInt32(input) || !isInt32(outputs[0])) {
      return kNotSupported;
    }
    const int64_t n = TensorUtils::storedElementCount(input);
    const int64_t room = TensorUtils::storedElementCount(outputs[0]);
    const int32_t* in = input->host<int32_t>();
    std::unordered_map<int32_t, int32_t> positions;
    int32_t next = 0;
    for (int64_t i = 0; i < n; ++i) {
      // emplace inserts only when the value is new, and the stored number is the slot it is about
      // to take. The room test comes before the write, so a short output ends in an error and not
      // an overrun.
      if (positions.emplace(in[i], next).second) {
        if (next >= room) return kSizeMismatch;
        outputs[0]->host<int32_t>()[next++] = in[i];
      }
    }
    if (outputs.size() >= 2) {
      if (!isInt32(outputs[1]) || TensorUtils::storedElementCount(outputs[1]) < n)
        return kSizeMismatch;
      // The first loop has entered every input value, so operator[] finds an entry each time and
      // adds none.
      for (int64_t i = 0; i < n; ++i) outputs[1]->host<int32_t>()[i] = positions[in[i]];
    }
    return kNoError;
  }
};

// Keeps the elements of the first input that do not occur in the second, in their original order
// and with repeats: {3, 3, 2} without {2} gives {3, 3}.
class CPUSetDiff1D final : public Execution {
 public:
  using Execution::Execution;

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    if (inputs.size() < 2) return kInvalidValue;
    if (!isInt32(inputs[0]) || !isInt32(inputs[1]) || !isInt32(outputs[0]) ||
        outputs[0]->dimensions() < 1) {
      return kNotSupported;
    }
    const int32_t* x = inputs[0]->host<int32_t>();
    const int32_t* y = inputs[1]->host<int32_t>();
    const int64_t nx = TensorUtils::storedElementCount(inputs[0]);
    const int64_t ny = TensorUtils::storedElementCount(inputs[1]);
    const int64_t room = TensorUtils::storedElementCount(outputs[0]);
    int32_t* out = outputs[0]->host<int32_t>();
    int32_t count = 0;
    for (int64_t i = 0; i < nx; ++i) {
      // A linear search per element, so the cost grows with the product of the two lengths.
      if (std::find(y, y + ny, x[i]) != y + ny) continue;
      if (count >= room) return kSizeMismatch;
      out[count++] = x[i];
    }
    // The number of survivors is known only now, so the output's first dimension is set to it
    // here.
    outputs[0]->setLength(0, count);
    return kNoError;
  }
};

// Each index tuple, the last dimension of `indices`, names a place in the output where one slice
// of `updates` is added. Tuples that name the same place accumulate.
class CPUScatterNd final : public Execution {
 public:
  using Execution::Execution;

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    if (inputs.size() < 2) return kInvalidValue;
    const Tensor* indices = inputs[0];
    const Tensor* updates = inputs[1];
    Tensor* output = outputs[0];
    // Clearing comes first because slices are added to what is there, and places no tuple names
    // must read as zero.
    std::memset(output->host<void>(), 0, static_cast<size_t>(std::max(0, output->size())));
    if (!visitNumberType(updates->getType(), [](auto*) {})) {
      NEXO_LOGF(LS_ERROR, "Tavro", "ScatterNd data type not supported: %d",
                static_cast<int>(updates->getType().code));
      return kNotSupported;
    }
    if (!isInt32(indices) || output->getType() != updates->getType() || indices->dimensions() < 1) {
      return kInvalidValue;
    }
    const int r = indices->dimensions();
    const int depth = indices->length(r - 1);
    if (depth < 0 || depth > output->dimensions()) return kInvalidValue;
    // A depth of 0 counts as no tuples, which avoids the division and leaves the output all zero.
    const int64_t tuples = depth > 0 ? TensorUtils::storedElementCount(indices) / depth : 0;
    int64_t sliceSize = 1;
    // The first r - 1 dimensions of `updates` run over the tuples and the rest form one slice.
    // Indices of shape {2, 1} with updates of shape {2, 3} give 2 tuples and slices of 3.
    for (int i = r - 1; i < updates->dimensions(); ++i) sliceSize *= updates->length(i);
    // A slice list shorter than the tuples promise, or slices that pass the output's end, are
    // the model's or the caller's fault: refuse them rather than read or write past a tensor.
    const int64_t outCount = TensorUtils::storedElementCount(output);
    if (tuples * sliceSize > TensorUtils::storedElementCount(updates) || sliceSize < 0)
      return kInvalidValue;
    std::vector<int64_t> stride(static_cast<size_t>(depth), 1);
    for (int j = 0; j < depth; ++j) {
      // A stride is the number of elements one step in dimension j skips. For an output of shape
      // {4, 3} and depth 1 it is 3, so index 2 starts at element 6.
      for (int a = j + 1; a < output->dimensions(); ++a) stride[j] *= output->length(a);
    }
    const int32_t* idx = indices->host<int32_t>();
    for (int64_t t = 0; t < tuples; ++t) {
      int64_t offset = 0;
      bool inside = true;
      for (int j = 0; j < depth && inside; ++j) {
        const int32_t v = idx[t * depth + j];
        inside = v >= 0 && v < output->length(j);
        offset += v * stride[j];
      }
      // A tuple with a negative or too large coordinate is skipped and the rest continue. The loop
      // above stops at the first such coordinate, and the partial offset is not used.
      if (!inside) continue;
      // Coordinates in range are not enough: the slice size comes from the shape of `updates`, so
      // a slice could still run past the output's end.
      if (offset + sliceSize > outCount) return kInvalidValue;
      visitNumberType(updates->getType(), [&](auto* tag) {
        using T = std::remove_pointer_t<decltype(tag)>;
        add(output->host<T>() + offset, updates->host<T>() + t * sliceSize, sliceSize);
      });
    }
    return kNoError;
  }

 private:
  // Integers wrap around, as unsigned arithmetic does, rather than overflow.
  template <typename T>
  static void add(T* dst, const T* src, int64_t n) {
    for (int64_t s = 0; s < n; ++s) {
      if constexpr (std::is_floating_point_v<T>) {
        dst[s] += src[s];
      } else {
        using Wide = std::make_unsigned_t<decltype(dst[s] + src[s])>;
        // Small types are promoted to int before the sum, and Wide is the unsigned form of that
        // promoted type. For int8, 100 + 100 is 200 and wraps to -56.
        dst[s] = static_cast<T>(static_cast<Wide>(dst[s]) + static_cast<Wide>(src[s]));
      }
    }
  }
};

// Turns flat row-major indexes into coordinates for the shape given by the second input.
class CPUUnravelIndex final : public Execution {
 public:
  using Execution::Execution;

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    if (inputs.size() < 2) return kInvalidValue;
    if (!isInt32(inputs[0]) || !isInt32(inputs[1]) || !isInt32(outputs[0])) return kNotSupported;
    const int64_t n = TensorUtils::storedElementCount(inputs[1]);
    const int64_t count = TensorUtils::storedElementCount(inputs[0]);
    const int32_t* dims = inputs[1]->host<int32_t>();
    std::vector<int64_t> strides(static_cast<size_t>(n), 1);
    // Strides build from the last dimension backwards, each being the product of the dimensions
    // after it. Dimensions {3, 4, 5} give {20, 5, 1}.
    for (int64_t j = n - 1; j >= 0; --j) {
      // A dimension of 0 or below has no coordinates and would divide by zero.
      if (dims[j] <= 0) return kInvalidValue;
      if (j + 1 < n) strides[j] = strides[j + 1] * dims[j + 1];
      // Holding each stride to 32 bits also keeps the next product, of two such values, within 64
      // bits.
      if (strides[j] > INT32_MAX) return kInvalidValue;
    }
    if (TensorUtils::storedElementCount(outputs[0]) < n * count) return kSizeMismatch;
    const int32_t* flat = inputs[0]->host<int32_t>();
    int32_t* out = outputs[0]->host<int32_t>();
    for (int64_t i = 0; i < count; ++i) {
      int64_t rest = flat[i];
      for (int64_t j = 0; j < n; ++j) {
        // The output has one row per dimension and one column per index. For strides {20, 5, 1},
        // index 37 gives 1 with rest 17, then 3 with rest 2, then 2.
        out[j * count + i] = static_cast<int32_t>(rest / strides[j]);
        rest %= strides[j];
      }
    }
    return kNoError;
  }
};

}  // namespace

void registerIndexOpCreators() {
  // One creator per operator, static because the backend is handed its address.
  static const SimpleCreator<CPUTopKV2> topK;
  static const SimpleCreator<CPUUnique> unique;
  static const SimpleCreator<CPUSetDiff1D> setDiff;
  static const SimpleCreator<CPUScatterNd> scatter;
  static const SimpleCreator<CPUUnravelIndex> unravel;
  CPUBackend::addCreator(OpType_TopKV2, &topK);
  CPUBackend::addCreator(OpType_Unique, &unique);
  CPUBackend::addCreator(OpType_SetDiff1D, &setDiff);
  CPUBackend::addCreator(OpType_ScatterNd, &scatter);
  CPUBackend::addCreator(OpType_UnravelIndex, &unravel);
}

}  // namespace Tavro
