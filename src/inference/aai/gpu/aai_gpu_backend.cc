/*
 * Fills the graph's GPU function table with thin wrappers over the aai_gpu context, layers and
 * converters. Creating a layer gives the output tensor a device buffer (truncate excepted), and
 * the opaque handle it returns goes back to the matching Forward function and finally to
 * ReleaseLayer. Reshape nodes either share the input's buffer or convert into one kept in their
 * own record. The backend holds the converters and transfer buffers for both ends of the graph:
 * once they are attached, UploadInput comes before the layers and DownloadOutputs after them.
 * Device buffers are reference counted, so a tensor and a record can hold the same one.
 */
#include "inference/aai/gpu/aai_gpu_backend.h"

#include <cstring>
#include <string>

#include "inference/aai/cpu/conv_params.h"
#include "inference/aai/gpu/context.h"
#include "inference/aai/gpu/metal_layers.h"
#include "inference/aai/graph/aai_cg_pool.h"
#include "inference/aai/toolkit/memory.h"
#include "inference/aai/toolkit/status.h"

using aai_gpu::BufferOf;
using aai_gpu::Context;
using aai_gpu::DeviceBuffer;
using aai_gpu::MetalConverter;
using aai_gpu::Ref;

// One graph on the GPU. `context` belongs to the detector; everything else is owned.
struct aai_metal_backend {
  // Borrowed without a reference of its own, so the context has to outlive every use of the
  // backend.
  Context* context;
  MetalConverter* input_converter;
  DeviceBuffer* input_buffer;
  // Runs parallel to output_buffers: entry i of both serves output i, in the order given to
  // AttachOutputConverters.
  MetalConverter** output_converters;
  DeviceBuffer** output_buffers;
  // Nonzero only while both arrays are allocated and output_count is their length; DropOutputs
  // does nothing when it is 0.
  uint8_t has_outputs;
  int32_t output_count;
};

// The GPU part of one reshape node. The record keeps a reference to `buffer`; the output
// tensor holds another once the node has run.
struct aai_metal_converter {
  // 0 for a one-pixel input; buffer and converter then stay null and the output simply shares the
  // input's buffer.
  uint8_t need_convert;
  DeviceBuffer* buffer;
  MetalConverter* converter;
};

namespace {

constexpr int32_t kBad = AAI_RET_ERR_PARA;

// Gives up one reference and clears the pointer, so dropping the same field twice, or one that was
// never filled, does nothing.
template <typename T>
void Drop(T** object) {
  if (*object != nullptr) (*object)->Release();
  *object = nullptr;
}

Ref<Context> ContextOf(const aai_metal_backend* backend) {
  return Ref<Context>::Share(backend->context);
}

// Gives the tensor a device buffer of its size, dropping one it had. False when none can be made.
bool GiveBuffer(aai_tensor* tensor, const aai_metal_backend* backend) {
  // A size of 0 counts as failure, which callers cannot tell from a failed allocation.
  const uint64_t bytes = aai_gpu::TensorBufferBytes(tensor);
  if (bytes == 0) return false;
  Ref<DeviceBuffer> buffer = backend->context->newDeviceBuffer(bytes, aai_gpu::kAccessShared);
  if (!buffer) return false;
  auto* old = static_cast<DeviceBuffer*>(tensor->gpu_buffer);
  // The new buffer is in place before the old one is released, and a failure above leaves the
  // tensor with the buffer it had.
  tensor->gpu_buffer = buffer.Leak();
  if (old != nullptr) old->Release();
  return true;
}

// Makes the tensor hold a reference to `buffer` (released for any other it held).
void ShareBuffer(aai_tensor* tensor, DeviceBuffer* buffer) {
  auto* old = static_cast<DeviceBuffer*>(tensor->gpu_buffer);
  // Without this return, running the same reshape node again would retain and release the same
  // buffer for nothing.
  if (old == buffer) return;
  // Retained before the old buffer is released, so the tensor never points at a buffer it holds no
  // reference to.
  if (buffer != nullptr) buffer->Retain();
  tensor->gpu_buffer = buffer;
  if (old != nullptr) old->Release();
}

// Makes a buffer of two bytes per value, so 1000 values take 2000 bytes. The caller owns the
// returned reference and must check for null.
DeviceBuffer* NewTransferBuffer(const aai_metal_backend* backend, int64_t values) {
  // A negative count would turn into a huge unsigned size in the cast below.
  if (values < 0) return nullptr;
  return backend->context
      ->newDeviceBuffer(static_cast<uint64_t>(values) * 2, aai_gpu::kAccessShared)
      .Leak();
}

// Releases every output's converter and buffer, then the arrays, and returns the fields to their
// state after CreateBackend. That lets AttachOutputConverters and DestroyBackend call it whether
// or not outputs were attached.
void DropOutputs(aai_metal_backend* backend) {
  if (backend->has_outputs == 0) return;
  for (int32_t i = 0; i < backend->output_count; ++i) {
    Drop(&backend->output_converters[i]);
    Drop(&backend->output_buffers[i]);
  }
  aai_free(backend->output_converters);
  aai_free(backend->output_buffers);
  backend->output_converters = nullptr;
  backend->output_buffers = nullptr;
  backend->has_outputs = 0;
  backend->output_count = 0;
}

// Layers cross the interface as pointers to their common base.
template <typename Layer>
void* Hand(Ref<Layer> layer) {
  // The cast to the base must come before the pointer becomes void*, because ReleaseLayer and As
  // turn the void* back into a MetalLayer*.
  return static_cast<aai_gpu::MetalLayer*>(layer.Leak());
}

// Undoes Hand by going through the same base pointer. The type is not checked at run time, so a
// handle must reach the Forward function of the kind that created it.
template <typename Layer>
Layer* As(void* layer) {
  return static_cast<Layer*>(static_cast<aai_gpu::MetalLayer*>(layer));
}

// Needs only the common base, which is why one function serves every layer kind in the table. A
// null handle is an error here, while DestroyContext and ReleaseTensorBuffer accept null.
int32_t ReleaseLayer(void* layer) {
  if (layer == nullptr) return kBad;
  static_cast<aai_gpu::MetalLayer*>(layer)->Release();
  return AAI_RET_OK;
}

// ---- Context and backend ---------------------------------------------------------------------

void* CreateContext(const char* path) {
  // Checked first because building a std::string from a null pointer is undefined.
  if (path == nullptr) return nullptr;
  return Context::initWithMetalLib(std::string(path)).Leak();
}

int32_t DestroyContext(void* handle) {
  if (handle == nullptr) return AAI_RET_OK;
  auto* context = static_cast<Context*>(handle);
  // Ends an encoder that is still open before the reference goes; work in it is neither committed
  // nor waited for here.
  context->flushEncoder(context->currentEncoder());
  context->Release();
  return AAI_RET_OK;
}

aai_metal_backend* CreateBackend(void* context) {
  if (context == nullptr) return nullptr;
  // Zeroed memory is a valid empty backend: no converters, no buffers and has_outputs at 0, so it
  // can be destroyed straight away.
  auto* backend = static_cast<aai_metal_backend*>(aai_calloc(1, sizeof(aai_metal_backend)));
  if (backend == nullptr) return nullptr;
  backend->context = static_cast<Context*>(context);
  return backend;
}

int32_t DestroyBackend(aai_metal_backend** address) {
  if (address == nullptr || *address == nullptr) return kBad;
  aai_metal_backend* backend = *address;
  // Cleared, not released, since the context is not the backend's. Layers, reshape records and
  // tensor buffers are not freed here either; they have their own release functions.
  backend->context = nullptr;
  DropOutputs(backend);
  Drop(&backend->input_converter);
  Drop(&backend->input_buffer);
  aai_free(backend);
  *address = nullptr;
  return AAI_RET_OK;
}

int32_t AllocTensorBuffer(aai_tensor* tensor, aai_metal_backend* backend) {
  if (tensor == nullptr || backend == nullptr) return kBad;
  return GiveBuffer(tensor, backend) ? AAI_RET_OK : AAI_RET_ERR_MEMORY;
}

int32_t ReleaseTensorBuffer(aai_tensor* tensor) {
  if (tensor == nullptr) return AAI_RET_OK;
  auto* buffer = static_cast<DeviceBuffer*>(tensor->gpu_buffer);
  // Cleared before the release, so a second call finds null and does nothing.
  tensor->gpu_buffer = nullptr;
  if (buffer != nullptr) buffer->Release();
  return AAI_RET_OK;
}

// ---- Layers ----------------------------------------------------------------------------------

void* CreateConvLayer(aai_tensor* output, aai_tensor* input, aai_tensor* weights,
                      const aai_conv_params* params, int32_t active_type,
                      aai_metal_backend* backend) {
  // GiveBuffer stands last in the chain, so a bad argument returns before the output's buffer is
  // replaced. The other Create functions that take an output tensor keep this order as well, and
  // the layer is built only once the output has its buffer.
  if (output == nullptr || input == nullptr || weights == nullptr || params == nullptr ||
      backend == nullptr || !GiveBuffer(output, backend)) {
    return nullptr;
  }
  return Hand(aai_gpu::MetalConvLayer::initWithSrc(input, output, weights, ContextOf(backend),
                                                   params, active_type));
}

// The weights went in at creation, so the weight tensor passed here is ignored.
int32_t ForwardConvLayer(aai_tensor* output, aai_tensor* input, aai_tensor*, void* layer) {
  if (layer == nullptr) return kBad;
  return As<aai_gpu::MetalConvLayer>(layer)->forwardWithSrc(input, output);
}

void* CreateUnaryLayer(aai_tensor* output, aai_tensor* input, int32_t op,
                       aai_metal_backend* backend) {
  if (output == nullptr || input == nullptr || op == 0 || backend == nullptr ||
      !GiveBuffer(output, backend)) {
    return nullptr;
  }
  return Hand(aai_gpu::MetalUnaryLayer::initWithSrc(input, output, ContextOf(backend), op));
}

int32_t ForwardUnaryLayer(aai_tensor* output, aai_tensor* input, void* layer) {
  if (layer == nullptr) return kBad;
  return As<aai_gpu::MetalUnaryLayer>(layer)->forwardWithSrc(input, output);
}

void* CreateBinaryLayer(aai_tensor* output, aai_tensor* x, aai_tensor* y, int32_t op,
                        aai_metal_backend* backend) {
  if (output == nullptr || x == nullptr || y == nullptr || op == 0 || backend == nullptr ||
      !GiveBuffer(output, backend)) {
    return nullptr;
  }
  return Hand(aai_gpu::MetalBinaryLayer::initWithZ(output, x, y, ContextOf(backend), op));
}

int32_t ForwardBinaryLayer(aai_tensor* output, aai_tensor* x, aai_tensor* y, void* layer) {
  if (layer == nullptr) return kBad;
  return As<aai_gpu::MetalBinaryLayer>(layer)->forwardWithZ(output, x, y);
}

void* CreateMatmulLayer(aai_tensor* output, aai_tensor* x, aai_tensor* y, int32_t op,
                        aai_metal_backend* backend) {
  if (output == nullptr || x == nullptr || y == nullptr || op == 0 || backend == nullptr ||
      !GiveBuffer(output, backend)) {
    return nullptr;
  }
  return Hand(aai_gpu::MetalMatMulLayer::initWithZ(output, x, y, ContextOf(backend), op));
}

int32_t ForwardMatmulLayer(aai_tensor* output, aai_tensor* x, aai_tensor* y, void* layer) {
  if (layer == nullptr) return kBad;
  return As<aai_gpu::MetalMatMulLayer>(layer)->forwardWithZ(output, x, y);
}

void* CreatePoolingLayer(aai_tensor* output, aai_tensor* input, int32_t op,
                         const aai_pool_params* params, aai_metal_backend* backend) {
  if (output == nullptr || input == nullptr || op == 0 || params == nullptr || backend == nullptr ||
      !GiveBuffer(output, backend)) {
    return nullptr;
  }
  return Hand(
      aai_gpu::MetalPoolingLayer::initWithSrc(input, output, ContextOf(backend), op, params));
}

int32_t ForwardPoolingLayer(aai_tensor* output, aai_tensor* input, void* layer) {
  if (layer == nullptr) return kBad;
  return As<aai_gpu::MetalPoolingLayer>(layer)->forwardWithSrc(input, output);
}

void* CreateConcatLayer(aai_tensor* output, aai_tensor** inputs, int32_t op, int32_t count, int32_t,
                        aai_metal_backend* backend) {
  if (output == nullptr || inputs == nullptr || op == 0 || count <= 0 || backend == nullptr) {
    return nullptr;
  }
  // Every input is checked before GiveBuffer, so a null entry leaves the output tensor as it was.
  for (int32_t i = 0; i < count; ++i) {
    if (inputs[i] == nullptr) return nullptr;
  }
  if (!GiveBuffer(output, backend)) return nullptr;
  return Hand(
      aai_gpu::MetalConcatLayer::initWithSrc(inputs, output, ContextOf(backend), op, count));
}

// No count is passed: the layer was given it at creation, and the array here has to match.
int32_t ForwardConcatLayer(aai_tensor* output, aai_tensor** inputs, void* layer) {
  if (layer == nullptr || inputs == nullptr) return kBad;
  return As<aai_gpu::MetalConcatLayer>(layer)->forwardWithSrc(inputs, output);
}

void* CreateAffineLayer(aai_tensor* output, aai_tensor* image, aai_tensor* matrix, int32_t op,
                        aai_metal_backend* backend) {
  if (output == nullptr || image == nullptr || matrix == nullptr || op == 0 || backend == nullptr ||
      !GiveBuffer(output, backend)) {
    return nullptr;
  }
  return Hand(aai_gpu::MetalAffineLayer::initWithZ(output, image, matrix, ContextOf(backend), op));
}

int32_t ForwardAffineLayer(aai_tensor* output, aai_tensor* image, aai_tensor* matrix, void* layer) {
  if (layer == nullptr) return kBad;
  return As<aai_gpu::MetalAffineLayer>(layer)->forwardWithZ(output, image, matrix);
}

void* CreateBatchnorm1dLayer(aai_tensor* output, aai_tensor* input, aai_tensor* params, int32_t op,
                             aai_metal_backend* backend) {
  if (output == nullptr || input == nullptr || params == nullptr || op == 0 || backend == nullptr ||
      !GiveBuffer(output, backend)) {
    return nullptr;
  }
  return Hand(
      aai_gpu::MetalBatchNorm1DLayer::initWithX(input, params, output, ContextOf(backend), op));
}

// Takes the input before the output, the reverse of the other Forward functions. Both are plain
// tensor pointers, so swapped arguments would still compile.
int32_t ForwardBatchnorm1dLayer(aai_tensor* input, aai_tensor* output, void* layer) {
  if (layer == nullptr) return kBad;
  return As<aai_gpu::MetalBatchNorm1DLayer>(layer)->forwardWithX(input, output);
}

void* CreateTruncateLayer(aai_metal_backend* backend, int32_t offset, int32_t count) {
  // Both values are doubled below, and the limit of INT32_MAX / 2 keeps that from overflowing:
  // 1073741823 becomes 2147483646, which still fits. An offset of 3 and a count of 5 reach the
  // layer as 6 and 10. No tensor is given, so this function attaches no output buffer.
  if (backend == nullptr || offset < 0 || count < 0 || offset > INT32_MAX / 2 ||
      count > INT32_MAX / 2) {
    return nullptr;
  }
  return Hand(
      aai_gpu::MetalTruncateLayer::initWithContext(ContextOf(backend), 2 * offset, 2 * count));
}

int32_t ForwardTruncateLayer(aai_tensor* output, aai_tensor* input, void* layer) {
  if (layer == nullptr) return kBad;
  return As<aai_gpu::MetalTruncateLayer>(layer)->forwardWithSrc(input, output);
}

// ---- Reshape nodes ---------------------------------------------------------------------------

aai_metal_converter* CreateConverter(aai_tensor* output, aai_tensor* input, int32_t op,
                                     aai_metal_backend* backend) {
  if (output == nullptr || input == nullptr || op == 0 || backend == nullptr) return nullptr;
  auto* record = static_cast<aai_metal_converter*>(aai_calloc(1, sizeof(aai_metal_converter)));
  if (record == nullptr) return nullptr;
  // A tensor of one pixel is laid out alike in both orders.
  const bool one_pixel = input->dims[0] == 1 && input->dims[1] == 1;
  if (!one_pixel) {
    // The record is returned even if one of the next two objects comes back null; ConvertTensor
    // then reports AAI_RET_ERR_MEMORY when the node runs.
    record->need_convert = 1;
    record->buffer = NewTransferBuffer(backend, output->count);
    record->converter = MetalConverter::initWithTensor(input, ContextOf(backend), false).Leak();
  }
  return record;
}

int32_t ConvertTensor(aai_tensor* output, aai_tensor* input, aai_metal_converter* record) {
  if (record == nullptr || output == nullptr || input == nullptr) return kBad;
  if (record->need_convert == 0) {
    // Nothing is copied: both tensors now refer to the same device memory, so a write through one
    // shows in the other.
    ShareBuffer(output, BufferOf(input));
    return AAI_RET_OK;
  }
  if (record->converter == nullptr || record->buffer == nullptr) return AAI_RET_ERR_MEMORY;
  const int32_t status = record->converter->convertWithTensor(input, record->buffer, false);
  // The output gets the record's buffer even when the conversion fails, so only the returned
  // status tells whether its contents are good.
  ShareBuffer(output, record->buffer);
  return status;
}

int32_t ReleaseConverter(aai_metal_converter* record) {
  if (record == nullptr) return kBad;
  Drop(&record->converter);
  // This gives up only the record's reference; an output tensor that shares the buffer keeps it
  // alive.
  Drop(&record->buffer);
  aai_free(record);
  return AAI_RET_OK;
}

// ---- Input and outputs -----------------------------------------------------------------------

int32_t AttachInputConverter(aai_tensor* input, aai_metal_backend* backend) {
  if (input == nullptr || backend == nullptr) return kBad;
  // Done before the drops, so if the tensor gets no buffer an earlier converter and transfer
  // buffer stay in place.
  if (!GiveBuffer(input, backend)) return AAI_RET_ERR_MEMORY;
  Drop(&backend->input_converter);
  Drop(&backend->input_buffer);
  backend->input_converter = MetalConverter::initWithTensor(input, ContextOf(backend), true).Leak();
  backend->input_buffer = NewTransferBuffer(backend, input->count);
  return backend->input_buffer != nullptr ? AAI_RET_OK : AAI_RET_ERR_MEMORY;
}

int32_t UploadInput(aai_tensor* input, aai_metal_backend* backend) {
  if (input == nullptr || backend == nullptr) return kBad;
  MetalConverter* converter = backend->input_converter;
  // Also the result when AttachInputConverter has not run for this backend.
  if (converter == nullptr) return kBad;
  // A flat input has nothing to reorder: its values go straight into its own buffer.
  DeviceBuffer* target = converter->needReSort() ? backend->input_buffer : BufferOf(input);
  // The values must be in the buffer before the conversion that reads them, so a failed write
  // returns at once.
  const int32_t written = converter->writeToBuffer(input, target);
  if (written != AAI_RET_OK) return written;
  return converter->convertWithTensor(input, backend->input_buffer, false);
}

int32_t AttachOutputConverters(int32_t count, aai_tensor** outputs, aai_metal_backend* backend) {
  if (outputs == nullptr || backend == nullptr || count < 0) return kBad;
  // All outputs are checked before DropOutputs, so a null entry leaves the previous set attached.
  // Running out of memory after that point leaves the backend with no outputs.
  for (int32_t i = 0; i < count; ++i) {
    if (outputs[i] == nullptr) return kBad;
  }
  DropOutputs(backend);
  // At least one slot is requested, so that a null result means failure and not an empty array
  // when count is 0.
  const int64_t slots = count > 0 ? count : 1;
  auto** converters = static_cast<MetalConverter**>(aai_calloc(slots, sizeof(MetalConverter*)));
  auto** buffers = static_cast<DeviceBuffer**>(aai_calloc(slots, sizeof(DeviceBuffer*)));
  if (converters == nullptr || buffers == nullptr) {
    aai_free(converters);
    aai_free(buffers);
    return AAI_RET_ERR_MEMORY;
  }
  for (int32_t i = 0; i < count; ++i) {
    aai_tensor* tensor = outputs[i];
    if (tensor->data == nullptr) {
      tensor->data = aai_malloc(static_cast<int64_t>(tensor->byte_len));
      // Marks the memory as the tensor's own, since it was allocated here and not supplied by the
      // caller.
      tensor->owns_data = 1;
    }
    converters[i] = MetalConverter::initWithTensor(tensor, ContextOf(backend), false).Leak();
    buffers[i] = NewTransferBuffer(backend, tensor->count);
  }
  backend->output_converters = converters;
  backend->output_buffers = buffers;
  backend->has_outputs = 1;
  backend->output_count = count;
  return AAI_RET_OK;
}

int32_t DownloadOutputs(int32_t count, aai_tensor** outputs, aai_metal_backend* backend) {
  if (outputs == nullptr || backend == nullptr || count < 0) return kBad;
  // Asking for fewer outputs than were attached is allowed; asking for more would read past the
  // arrays. Entry i must be the tensor attached at i, because converters are paired by position.
  if (count > (backend->has_outputs != 0 ? backend->output_count : 0)) return kBad;
  int32_t status = AAI_RET_OK;
  for (int32_t i = 0; i < count; ++i) {
    const int32_t s = backend->output_converters[i]->convertWithTensor(
        outputs[i], backend->output_buffers[i], true);
    // Keeps the first error but carries on, so one failing output does not stop the others.
    if (status == AAI_RET_OK) status = s;
  }
  // One wait covers all the conversions above. Reading inside the first loop would mean waiting
  // once for each output, or reading values the GPU has not written yet.
  backend->context->wait();
  for (int32_t i = 0; i < count; ++i) {
    const int32_t s =
        backend->output_converters[i]->readFromBuffer(outputs[i], backend->output_buffers[i]);
    if (status == AAI_RET_OK) status = s;
  }
  return status;
}

// Entries are matched by position, so their order must follow the struct's fields. Unary and
// pooling Forward functions share a signature, so swapping them would compile and run the wrong
// layer.
constexpr aai_metal_functions kFunctions = {
    CreateContext,
    DestroyContext,
    CreateBackend,
    DestroyBackend,
    AllocTensorBuffer,
    ReleaseTensorBuffer,
    CreateConvLayer,
    ForwardConvLayer,
    ReleaseLayer,
    CreateUnaryLayer,
    ForwardUnaryLayer,
    ReleaseLayer,
    CreateBinaryLayer,
    ForwardBinaryLayer,
    ReleaseLayer,
    CreateMatmulLayer,
    ForwardMatmulLayer,
    ReleaseLayer,
    CreatePoolingLayer,
    ForwardPoolingLayer,
    ReleaseLayer,
    CreateConcatLayer,
    ForwardConcatLayer,
    ReleaseLayer,
    CreateAffineLayer,
    ForwardAffineLayer,
    ReleaseLayer,
    CreateBatchnorm1dLayer,
    ForwardBatchnorm1dLayer,
    ReleaseLayer,
    CreateTruncateLayer,
    ForwardTruncateLayer,
    ReleaseLayer,
    CreateConverter,
    ConvertTensor,
    ReleaseConverter,
    AttachInputConverter,
    UploadInput,
    AttachOutputConverters,
    DownloadOutputs,
};

}  // namespace

extern "C" {

const aai_metal_functions* aai_gpu_backend_functions(void) { return &kFunctions; }

// Loads no device or kernels itself; that begins with CreateContext.
int32_t aai_gpu_install_backend(void) { return aai_metal_install_functions(&kFunctions); }

}  // extern "C"
