/*
 * Scheduling runs as a fixed chain over one result: operator indexes are checked, constants are
 * loaded, the remaining tensors are created, quantisation and input shapes are attached, and a
 * static net gets its extents and regions from its descriptors. Only then are operators picked per
 * config, usages derived from who reads and writes a tensor, and the name maps filled from those
 * usages. The later steps index and dereference without checks of their own, so they depend on the
 * earlier ones having succeeded. Operators and name maps hold raw pointers into the result's
 * tensor list, which owns the tensors.
 */
#include "inference/tavro/interpreter/schedule.h"

#include <cstring>
#include <set>
#include <unordered_map>

#include "base/logging.h"
#include "inference/tavro/core/tensor_utils.h"
#include "inference/tavro/interpreter/registries.h"
#include "inference/tavro/weights/half_float.h"

namespace Tavro {
namespace {

using OpList = flatbuffers::Vector<flatbuffers::Offset<Op>>;
using IndexList = flatbuffers::Vector<int32_t>;

// A missing list passes, since an operator may have no inputs. With 5 tensors the indexes 0 to 4
// pass, while 5 and -1 fail.
bool indexesInRange(const IndexList* list, int tensorCount) {
  if (list == nullptr) return true;
  for (int32_t index : *list) {
    if (index < 0 || index >= tensorCount) return false;
  }
  return true;
}

// The bytes of a blob's element list for its data type; {null, 0} when the type has none.
std::pair<const void*, size_t> blobData(const Blob* blob) {
  // The second value counts bytes, not elements, so callers can compare it directly with a
  // tensor's byte size: 6 floats give 24.
  switch (blob->dataType()) {
    case DataType_FLOAT:
      if (blob->float32Data() == nullptr) return {nullptr, 0};
      return {blob->float32Data()->data(), blob->float32Data()->size() * sizeof(float)};
    case DataType_INT32:
      if (blob->int32Data() == nullptr) return {nullptr, 0};
      return {blob->int32Data()->data(), blob->int32Data()->size() * sizeof(int32_t)};
    // Both unsigned 8-bit types keep their values in the same list.
    case DataType_UINT8:
    case DataType_QUINT8:
      if (blob->uint8Data() == nullptr) return {nullptr, 0};
      return {blob->uint8Data()->data(), blob->uint8Data()->size()};
    case DataType_INT8:
      if (blob->int8Data() == nullptr) return {nullptr, 0};
      return {blob->int8Data()->data(), blob->int8Data()->size()};
    // Half-float blobs land here too; loadConstant reads their bytes itself and does not ask this
    // function for them.
    default:
      return {nullptr, 0};
  }
}

// Extents from a model list; false for more than a tensor holds.
bool setExtents(Tensor* tensor, const IndexList* dims) {
  // Missing dims mean rank 0. The rank is tested before anything is written, so a refused list
  // leaves the tensor as it was. The extents themselves are not judged here: negative or zero
  // values pass through, and callers deal with them.
  const int count = dims == nullptr ? 0 : static_cast<int>(dims->size());
  if (count > kMaxTensorDimensions) return false;
  tensor->buffer.dimensionCount = count;
  for (int i = 0; i < count; ++i) tensor->setLength(i, dims->Get(i));
  return true;
}

// kNoError, or the code that ends scheduling: kOutOfMemory, or kInvalidValue for a blob that
// cannot fill its tensor. With referenceModel the tensor reads its values in place from the model
// buffer, which the sessions keep alive; half floats are still converted into memory of the
// constant backend.
ErrorCode loadConstant(const Op* op, Tensor* tensor, Backend* backend, bool referenceModel) {
  const Blob* blob = op->main_as_Blob();
  if (blob == nullptr || !setExtents(tensor, blob->dims())) return kInvalidValue;
  bool empty = false;
  // One extent below 1 makes the whole constant empty, for example {3, 0, 2}. Such a tensor is
  // still fully described below, but gets no memory and its blob's data is not looked at.
  for (int i = 0; i < tensor->dimensions(); ++i) empty = empty || tensor->length(i) < 1;
  const int dataType = blob->dataType();
  // Half floats become ordinary floats in memory, so the type is float from here on and size()
  // counts 4 bytes per element, although the blob stores 2.
  if (dataType == DataType_HALF_BLOB) {
    tensor->buffer.type = ElementType::of<float>();
  } else {
    // Handle types are refused along with unknown ones: a blob has no element list that could fill
    // them.
    const auto type = TensorUtils::findElementType(dataType);
    if (!type.has_value() || type->code == TypeHandle) return kInvalidValue;
    tensor->buffer.type = *type;
  }
  TensorDescription* describe = TensorUtils::getDescription(tensor);
  describe->format = blob->dataFormat();
  describe->usage = op->type() == OpType_TrainableParam ? UsageTrainable : UsageConstant;
  // Comes after the extents and the type are set, because the layout is worked out for the tensor
  // as it stands.
  TensorUtils::setLinearLayout(tensor);
  describe->backend = backend;
  if (empty) return kNoError;
  const int bytes = tensor->size();
  if (bytes <= 0) return kInvalidValue;  // too large to address
  // Reading in place works only when the stored bytes already have the tensor's element type,
  // which half floats do not; they go on to the copying path even with referenceModel.
  if (referenceModel && dataType != DataType_HALF_BLOB) {
    const auto [data, available] = blobData(blob);
    if (data == nullptr || available < static_cast<size_t>(bytes)) return kInvalidValue;
    // The const_cast only satisfies the type of host. These bytes belong to the model buffer, so
    // nothing may write through this tensor or free its memory.
    tensor->buffer.host = static_cast<uint8_t*>(const_cast<void*>(data));
    return kNoError;
  }
  // Static memory, because constants must outlast the planning of a single run.
  if (!backend->onAcquireBuffer(tensor, MemoryKind::Static)) return kOutOfMemory;
  if (dataType == DataType_HALF_BLOB) {
    const auto* halves = blob->uint8Data();
    // The byte size is that of the float result, so the number of elements follows from it. A
    // tensor of 24 bytes has 6 elements and needs 12 bytes of half floats in the blob.
    const size_t count = static_cast<size_t>(bytes) / sizeof(float);
    if (halves == nullptr || halves->size() < 2 * count) return kInvalidValue;
    float* out = tensor->host<float>();
    for (size_t i = 0; i < count; ++i) {
      // Each half is put together low byte first, whatever the byte order of the machine: bytes
      // 0x00 and 0x3C give 0x3C00, which is 1.0.
      out[i] =
          halfToFloat(static_cast<uint16_t>(halves->Get(2 * i) | (halves->Get(2 * i + 1) << 8)));
    }
    return kNoError;
  }
  const auto [data, available] = blobData(blob);
  // A blob holds at least what its extents promise; a short list would be read past its end.
  if (data == nullptr || available < static_cast<size_t>(bytes)) return kInvalidValue;
  std::memcpy(tensor->host<uint8_t>(), data, static_cast<size_t>(bytes));
  return kNoError;
}

// The lowest and highest element a view reaches over the sizes.
std::pair<int64_t, int64_t> viewSpan(int64_t offset, const int32_t* strides, const int32_t* sizes) {
  // Starts with both ends at the offset and moves only one end per axis, depending on the sign of
  // the stride. Offset 0, strides {12, 4, 1} and sizes {2, 3, 4} give 12 + 8 + 3, so the span is 0
  // to 23 and fits a tensor of 24 elements. Offset 3 with a single stride of -1 over size 4 gives
  // 0 to 3. Both ends are inclusive.
  int64_t low = offset;
  int64_t high = offset;
  for (int i = 0; i < 3; ++i) {
    // Widened before multiplying, as a 32-bit product of stride and size could overflow and make a
    // far reach look small. Sizes must be at least 1, which the caller checks first.
    const int64_t reach = static_cast<int64_t>(strides[i]) * (sizes[i] - 1);
    if (reach < 0)
      low += reach;
    else
      high += reach;
  }
  return {low, high};
}

// Describes every tensor of a static net from its descriptors; false for a descriptor that does
// not describe its tensor fully or a region reaching outside its tensors.
bool describeStaticNet(const Net* net, std::vector<std::shared_ptr<Tensor>>& tensors) {
  const auto* descriptors = net->tensorDescriptors();
  if (descriptors == nullptr) return false;
  const int tensorCount = static_cast<int>(tensors.size());
  // First pass: extents, types and layouts. Regions wait for a second pass because a region may
  // read from a tensor whose descriptor comes later in the list, and its bounds can only be
  // checked once that tensor's extents are known.
  for (const TensorDescriptor* entry : *descriptors) {
    const int index = entry->index();
    if (index < 0 || index >= tensorCount || entry->blob() == nullptr) return false;
    Tensor* tensor = tensors[index].get();
    TensorDescription* describe = TensorUtils::getDescription(tensor);
    const Blob* blob = entry->blob();
    // Constants were given extents, type and memory by loadConstant, and replacing the extents
    // here could make them disagree with that memory. Net inputs still count as normal at this
    // point, since usages are derived later, so their descriptor overrides what describeInputs
    // set.
    if (describe->usage == UsageNormal) {
      if (!setExtents(tensor, blob->dims())) return false;
      const auto type = TensorUtils::findElementType(blob->dataType());
      if (!type.has_value()) return false;
      tensor->buffer.type = *type;
    }
    describe->format = blob->dataFormat();
    TensorUtils::setLinearLayout(tensor);
  }
  // Second pass: the indexes were checked in the first one, so they are used directly here.
  for (const TensorDescriptor* entry : *descriptors) {
    if (entry->regions() == nullptr) continue;
    Tensor* tensor = tensors[entry->index()].get();
    TensorDescription* describe = TensorUtils::getDescription(tensor);
    // A tensor with a region list is a view put together from other tensors, not memory of its
    // own. Clearing first means that a second descriptor for the same index replaces the regions
    // instead of adding to them.
    describe->memoryType = MemoryVirtual;
    describe->regions.clear();
    for (const RegionEntry* model : *entry->regions()) {
      Region region;
      const StrideView* src = model->src();
      const StrideView* dst = model->dst();
      // The loop below reads three entries from each of these lists, so any other length is
      // refused before it.
      if (src == nullptr || dst == nullptr || src->stride() == nullptr ||
          dst->stride() == nullptr || model->size() == nullptr || src->stride()->size() != 3 ||
          dst->stride()->size() != 3 || model->size()->size() != 3) {
        return false;
      }
      const int origin = model->origin();
      if (origin < 0 || origin >= tensorCount) return false;
      region.src.offset = src->offset();
      region.dst.offset = dst->offset();
      for (int i = 0; i < 3; ++i) {
        region.src.stride[i] = src->stride()->Get(i);
        region.dst.stride[i] = dst->stride()->Get(i);
        region.size[i] = model->size()->Get(i);
        // An axis of size 0 would give viewSpan a negative count of steps, so its span would no
        // longer bound the region.
        if (region.size[i] < 1) return false;
      }
      // A raw pointer: the origin stays alive through the tensor list, which has to outlive the
      // regions.
      region.origin = tensors[origin].get();
      // Both sides must stay inside their tensors, whatever the raster later does.
      const auto [srcLow, srcHigh] = viewSpan(region.src.offset, region.src.stride, region.size);
      const auto [dstLow, dstHigh] = viewSpan(region.dst.offset, region.dst.stride, region.size);
      // The source span is measured against the origin and the destination span against the
      // described tensor. The high end is inclusive, hence the >=: in a tensor of 24 elements 23
      // is the last one allowed.
      if (srcLow < 0 || srcHigh >= region.origin->elementSize() || dstLow < 0 ||
          dstHigh >= tensor->elementSize()) {
        return false;
      }
      describe->regions.push_back(region);
    }
  }
  return true;
}

// Works backwards from the wanted outputs. A tensor marked needed pulls in the operators that
// write it, whose inputs become needed in turn; a tensor marked given stops the walk. Take A
// writing t0, B turning t0 into t1 and C turning t1 into t2, with input t0 and output t2 by
// tensor. The first pass selects C and marks t1, the second selects B, and t0 stays given, so A is
// left out. The third pass finds nothing and ends the loop.
std::vector<const Op*> selectOps(const Net* net, const ScheduleConfig::Path& path,
                                 const std::vector<std::string>& names) {
  const OpList* ops = net->oplist();
  std::vector<const Op*> selected;
  // Without a path the whole net runs, in its stored order.
  if (path.inputs.empty() && path.outputs.empty()) {
    for (const Op* op : *ops) selected.push_back(op);
    return selected;
  }
  enum Mark { kNone = 0, kNeeded = 1, kGiven = 2 };
  const std::set<std::string> inputs(path.inputs.begin(), path.inputs.end());
  const std::set<std::string> outputs(path.outputs.begin(), path.outputs.end());
  std::vector<int> tensorMarks(names.size(), kNone);
  std::vector<bool> opSelected(ops->size(), false);
  // Given wins over needed: a tensor the caller supplies must not pull its producer back in.
  auto need = [&](const IndexList* list) {
    if (list == nullptr) return;
    for (int32_t index : *list) {
      if (tensorMarks[index] != kGiven) tensorMarks[index] = kNeeded;
    }
  };
  if (path.mode == ScheduleConfig::Path::ByTensor) {
    for (size_t i = 0; i < names.size(); ++i) {
      // The input test comes second, so a tensor named as both input and output ends up given.
      if (outputs.count(names[i]) != 0) tensorMarks[i] = kNeeded;
      if (inputs.count(names[i]) != 0) tensorMarks[i] = kGiven;
    }
  } else {
    // By operator, the named operators themselves are selected. An output operator asks for its
    // inputs, and also for its outputs, so other operators writing the same tensors join in. An
    // input operator marks its outputs given, and the operators before it are not pulled in on its
    // account.
    for (size_t k = 0; k < ops->size(); ++k) {
      const Op* op = ops->Get(static_cast<flatbuffers::uoffset_t>(k));
      if (op->name() == nullptr) continue;
      const std::string name = op->name()->str();
      if (outputs.count(name) != 0) {
        opSelected[k] = true;
        need(op->outputIndexes());
        need(op->inputIndexes());
      }
      if (inputs.count(name) != 0) {
        opSelected[k] = true;
        for (int32_t index : *op->outputIndexes()) tensorMarks[index] = kGiven;
      }
    }
  }
  // Repeats because an operator may stand before the one that needs it, and a single forward pass
  // would miss it. A pass that continues has selected at least one more operator, so the loop
  // ends.
  for (bool changed = true; changed;) {
    changed = false;
    for (size_t k = 0; k < ops->size(); ++k) {
      if (opSelected[k]) continue;
      const Op* op = ops->Get(static_cast<flatbuffers::uoffset_t>(k));
      bool needed = false;
      for (int32_t index : *op->outputIndexes()) needed = needed || tensorMarks[index] == kNeeded;
      if (!needed) continue;
      opSelected[k] = true;
      need(op->inputIndexes());
      changed = true;
    }
  }
  // Collected in net order, not in the order of discovery, so that producers keep their place
  // ahead of consumers as the net lists them.
  for (size_t k = 0; k < ops->size(); ++k) {
    if (opSelected[k]) selected.push_back(ops->Get(static_cast<flatbuffers::uoffset_t>(k)));
  }
  return selected;
}

bool isInputOrConstant(int type) {
  return type == OpType_Input || type == OpType_Const || type == OpType_TrainableParam;
}

// Every index of every operator names a tensor; every operator that must carry its parameter
// does.
bool netHoldsTogether(const Net* net, int tensorCount) {
  // Has to pass before any tensor is made: makeTensors, selectOps and buildPipelines use these
  // indexes unchecked.
  for (const Op* op : *net->oplist()) {
    if (!indexesInRange(op->inputIndexes(), tensorCount) ||
        !indexesInRange(op->outputIndexes(), tensorCount)) {
      NEXO_LOGF(LS_ERROR, "Tavro", "Invalid tensor index in op %s",
                op->name() != nullptr ? op->name()->c_str() : "");
      return false;
    }
    const int type = op->type();
    const bool needsOutput =
        type == OpType_Input || type == OpType_Const || type == OpType_TrainableParam;
    // Later code takes the first output of these three kinds without looking at the count.
    if (needsOutput && op->outputIndexes()->size() == 0) return false;
    if (type == OpType_Input && op->main_as_Input() == nullptr) return false;
    // The rank is refused here because describeInputs ignores the result of setExtents; without
    // this test an input of too high a rank would silently keep its previous extents.
    if (type == OpType_Input && op->main_as_Input()->dims() != nullptr &&
        op->main_as_Input()->dims()->size() > static_cast<unsigned>(kMaxTensorDimensions)) {
      return false;
    }
  }
  return true;
}

}  // namespace

// An automatic choice takes the first kind in the order that has a creator. When none has, the
// type stays kForwardAuto and goes through the same lookup as an explicit one. The fallback is
// returned without a lookup; a session that has no runtime for it becomes invalid.
int Schedule::chooseForwardType(const ScheduleConfig& config) {
  int type = config.forwardType;
  if (type == kForwardAuto) {
    for (int candidate : kAutomaticForwardOrder) {
      if (getRuntimeCreator(candidate) != nullptr) {
        type = candidate;
        break;
      }
    }
  }
  if (getRuntimeCreator(type) != nullptr) return type;
  // Expected wherever only the CPU backend is built in: a note, not a fault.
  NEXO_LOG(LS_DEBUG) << "Can't Find type=" << type << " backend, use " << config.fallbackForwardType
                     << " instead";
  return config.fallbackForwardType;
}

BackendInfo Schedule::backendInfo(const ScheduleConfig& config) {
  BackendInfo info;
  info.forwardType = chooseForwardType(config);
  info.threadCount = config.threadCount;
  // Depends on what was asked for, not only on what was chosen. With a thread count of 4, an
  // automatic choice that lands on OpenCL gets 16, while a config that names OpenCL itself keeps
  // 4.
  if (config.forwardType == kForwardAuto &&
      (info.forwardType == ForwardType_METAL || info.forwardType == ForwardType_OPENCL)) {
    info.threadCount = kAutomaticGpuThreads;
  }
  // Only the pointer is passed on, and the Session constructor still reads through it, so the
  // caller's config must live until then.
  info.config = config.backendConfig;
  info.limits = config.limits;
  return info;
}

namespace {

using ScheduleResult = Schedule::ScheduleResult;

// The list of names defines how many tensors the net has, and a name's position is its tensor
// index. A missing entry keeps its slot with an empty name, so the later indexes do not shift.
std::vector<std::string> tensorNamesOf(const Net* net) {
  const auto* tensorNames = net->tensorNames();
  const int tensorCount = tensorNames == nullptr ? 0 : static_cast<int>(tensorNames->size());
  std::vector<std::string> names(static_cast<size_t>(tensorCount));
  for (int i = 0; i < tensorCount; ++i) {
    if (tensorNames->Get(i) != nullptr) names[i] = tensorNames->Get(i)->str();
  }
  return names;
}

// One tensor for every index of the net, the constants loaded on the constant backend.
bool makeTensors(const Net* net, int tensorCount, bool referenceModelData, ScheduleResult& result) {
  result.tensors.assign(static_cast<size_t>(tensorCount), nullptr);
  for (const Op* op : *net->oplist()) {
    // Constants come first, straight into their slots; the other slots stay null until the loop at
    // the end.
    if (op->type() != OpType_Const && op->type() != OpType_TrainableParam) continue;
    const int index = op->outputIndexes()->Get(0);
    result.tensors[index] = std::make_shared<Tensor>(4, Tensor::kChannelFirst);
    const ErrorCode code = loadConstant(op, result.tensors[index].get(),
                                        result.constantBackend.get(), referenceModelData);
    if (code != kNoError) {
      NEXO_LOGF(LS_ERROR, "Tavro", "Schedule Const init errorcode = %d", code);
      return false;
    }
  }
  // After this no slot is null, which the later steps rely on when they dereference tensors by
  // index.
  for (auto& tensor : result.tensors) {
    if (tensor == nullptr) tensor = std::make_shared<Tensor>(4, Tensor::kChannelFirst);
  }
  return true;
}

// The int8 quantisation the net's descriptors give its tensors; false for an index outside.
bool attachQuantisation(const Net* net, int tensorCount, ScheduleResult& result) {
  // Descriptors are optional here, whereas describeStaticNet refuses a static net without them.
  // Entries without quantisation are skipped before their index is tested.
  if (net->tensorDescriptors() == nullptr) return true;
  for (const TensorDescriptor* entry : *net->tensorDescriptors()) {
    if (entry->quantInfo() == nullptr) continue;
    if (entry->index() < 0 || entry->index() >= tensorCount) return false;
    auto quant = std::make_shared<QuantAttr>();
    quant->scale = entry->quantInfo()->scale();
    quant->zero = entry->quantInfo()->zeroPoint();
    quant->min = entry->quantInfo()->min();
    quant->max = entry->quantInfo()->max();
    quant->type = DataType_INT8;
    TensorUtils::getDescription(result.tensors[entry->index()].get())->quantAttr = quant;
  }
  return true;
}

// Extents, type and format of the net's inputs; an unknown batch becomes 1, any other unknown
// extent leaves the input shapes unknown.
void describeInputs(const Net* net, ScheduleResult& result) {
  // Dims {-1, 3, 224, 224} become {1, 3, 224, 224} and stay known; {-1, 3, -1, 224} gets batch 1,
  // but its third extent makes the shapes unknown. Only -1 counts as an unknown batch: another
  // negative value in first place also leaves the shapes unknown. One such input is enough to
  // clear the flag for the whole net.
  result.inputShapesKnown = true;
  for (const Op* op : *net->oplist()) {
    if (op->type() != OpType_Input) continue;
    const Input* input = op->main_as_Input();
    Tensor* tensor = result.tensors[op->outputIndexes()->Get(0)].get();
    setExtents(tensor, input->dims());
    for (int i = 0; i < tensor->dimensions(); ++i) {
      if (i == 0 && tensor->length(0) == -1) {
        tensor->setLength(0, 1);
      } else if (tensor->length(i) < 0) {
        result.inputShapesKnown = false;
      }
    }
    tensor->setType(input->dataType());
    TensorUtils::getDescription(tensor)->format = input->dataFormat();
  }
}

// One pipeline per config: its backend and the operators of its path, inputs and constants left
// out.
void buildPipelines(const Net* net, const std::vector<ScheduleConfig>& configs,
                    const std::vector<std::string>& names, ScheduleResult& result) {
  for (const ScheduleConfig& config : configs) {
    const BackendInfo info = Schedule::backendInfo(config);
    std::vector<Schedule::OpInfo> infos;
    for (const Op* op : selectOps(net, config.path, names)) {
      // Their tensors are filled by loadConstant or by the caller, so there is nothing to execute
      // for them.
      if (isInputOrConstant(op->type())) continue;
      Schedule::OpInfo opInfo;
      opInfo.op = op;
      if (op->inputIndexes() != nullptr) {
        for (int32_t index : *op->inputIndexes())
          opInfo.inputs.push_back(result.tensors[index].get());
      }
      for (int32_t index : *op->outputIndexes())
        opInfo.outputs.push_back(result.tensors[index].get());
      infos.push_back(std::move(opInfo));
    }
    // One entry per config, in config order, even when the path selects no operator; the session
    // runs its pipelines in this order.
    result.pipelines.emplace_back(info, std::move(infos));
  }
}

// Usages: read and never written makes an input, written and never read an output.
void markUsages(bool staticNet, ScheduleResult& result) {
  // Gathered over all pipelines together, so a tensor written in one pipeline and read in another
  // counts as both and is not exposed as an input or output.
  std::set<const Tensor*> read;
  std::set<const Tensor*> written;
  for (const auto& [info, infos] : result.pipelines) {
    for (const Schedule::OpInfo& op : infos) {
      read.insert(op.inputs.begin(), op.inputs.end());
      written.insert(op.outputs.begin(), op.outputs.end());
    }
  }
  // In a static net a view is filled through its regions and not by an operator. Without this step
  // the view would look like something nobody writes and be taken for an input, and its origins
  // could look unread and be taken for outputs.
  if (staticNet) {
    for (const auto& tensor : result.tensors) {
      const TensorDescription* describe = TensorUtils::getDescription(tensor.get());
      if (describe->regions.empty()) continue;
      written.insert(tensor.get());
      for (const Region& region : describe->regions) read.insert(region.origin);
    }
  }
  for (const auto& tensor : result.tensors) {
    TensorDescription* describe = TensorUtils::getDescription(tensor.get());
    const bool isRead = read.count(tensor.get()) != 0;
    const bool isWritten = written.count(tensor.get()) != 0;
    // Constants are read and written by no operator of a pipeline, so without the exception they
    // would all turn into inputs.
    if (isRead && !isWritten && describe->usage != UsageConstant) describe->usage = UsageInput;
    if (isWritten && !isRead && describe->usage == UsageNormal) describe->usage = UsageOutput;
  }
}

// The named inputs and outputs: the tensors the configs keep and the net names as outputs, else
// every output by usage; every input by usage.
void nameInputsAndOutputs(const Net* net, const std::vector<ScheduleConfig>& configs,
                          const std::vector<std::string>& names, ScheduleResult& result) {
  const int tensorCount = static_cast<int>(names.size());
  std::unordered_map<std::string, int> indexOfName;
  // When two tensors share a name, the one with the higher index wins.
  for (int i = 0; i < tensorCount; ++i) indexOfName[names[i]] = i;
  bool anyKept = false;
  // Names from configs are reported when they are unknown; names from the net are looked up
  // quietly. A tensor that is kept although operators also read it changes from normal to output
  // usage, while inputs and constants keep theirs.
  auto keep = [&](const std::string& name, bool quiet) {
    const auto found = indexOfName.find(name);
    if (found == indexOfName.end()) {
      if (!quiet) NEXO_LOGF(LS_WARNING, "Tavro", "Bad outputname: %s", name.c_str());
      return;
    }
    Tensor* tensor = result.tensors[found->second].get();
    TensorDescription* describe = TensorUtils::getDescription(tensor);
    if (describe->usage == UsageNormal) describe->usage = UsageOutput;
    result.outputs[name] = tensor;
  };
  for (const ScheduleConfig& config : configs) {
    for (const std::string& name : config.keepTensors) {
      anyKept = true;
      keep(name, false);
    }
  }
  const bool netNamesOutputs = net->outputNames() != nullptr && net->outputNames()->size() > 0;
  if (net->outputNames() != nullptr) {
    for (const auto* name : *net->outputNames()) {
      if (name != nullptr) keep(name->str(), true);
    }
  }
  // Taken before the loop, since the first output added would make the map non-empty and the
  // remaining ones would be left out. It also covers a net whose named outputs match no tensor:
  // every output by usage is then exposed.
  const bool outputsWereEmpty = result.outputs.empty();
  for (int i = 0; i < tensorCount; ++i) {
    Tensor* tensor = result.tensors[i].get();
    const TensorUsage usage = TensorUtils::getDescription(tensor)->usage;
    if (usage == UsageOutput && ((!anyKept && !netNamesOutputs) || outputsWereEmpty)) {
      result.outputs[names[i]] = tensor;
    }
    if (usage == UsageInput) result.inputs[names[i]] = tensor;
  }
}

}  // namespace

// The order is binding: pipelines need the tensors, usages need the pipelines, and the name maps
// need the usages. A false return may leave the result partly filled.
bool Schedule::schedule(ScheduleResult& result, const Net* net,
                        const std::vector<ScheduleConfig>& configs, const RuntimeSet& runtimes,
                        bool inputsByUser, bool referenceModelData) {
  (void)inputsByUser;
  if (net->oplist() == nullptr) {
    NEXO_LOGF(LS_ERROR, "Tavro", "Empty net for schedule");
    return false;
  }
  if (runtimes.defaultRuntime == nullptr) return false;
  BackendConfig constantsConfig;
  // Constants get a backend of their own from the default runtime, apart from the ones the
  // pipelines run on.
  constantsConfig.flags = kBackendConstants;
  result.constantBackend = runtimes.defaultRuntime->onCreate(&constantsConfig);
  if (result.constantBackend == nullptr) return false;

  const std::vector<std::string> names = tensorNamesOf(net);
  const int tensorCount = static_cast<int>(names.size());
  if (!netHoldsTogether(net, tensorCount)) return false;
  if (!makeTensors(net, tensorCount, referenceModelData, result)) return false;
  if (!attachQuantisation(net, tensorCount, result)) return false;
  describeInputs(net, result);

  const bool staticNet = net->usage() == kStaticNetUsage;
  // Runs after describeInputs so that the descriptors have the last word on input extents, and
  // before the usages are derived, which read the regions set here.
  if (staticNet && !describeStaticNet(net, result.tensors)) {
    NEXO_LOGF(LS_ERROR, "Tavro", "Invalid static net for schedule");
    return false;
  }
  buildPipelines(net, configs, names, result);
  markUsages(staticNet, result);
  nameInputsAndOutputs(net, configs, names, result);
  return true;
}

}  // namespace Tavro
