// Shape rules of reductions, indexing, element-type conversions, generators, element-wise
// similarity, the recurrent GRU and plug-in operators.

#include <memory>
#include <set>
#include <unordered_set>
#include <vector>

#include "base/logging.h"
#include "inference/tavro/shape/plugin_shape.h"
#include "inference/tavro/shape/reduction_axes.h"
#include "inference/tavro/shape/shape_registration.h"
#include "inference/tavro/shape/shape_utils.h"

namespace Tavro::shape {
namespace {

using Tensors = std::vector<Tensor*>;

constexpr int kArgMaxOverImage = 10000;

// The extents of `input` with each axis of `axes` dropped, or kept as 1.
std::vector<int> reducedExtents(const Tensor* input, const std::set<int>& axes, bool keep) {
  std::vector<int> extents;
  for (int i = 0; i < input->dimensions(); ++i) {
    if (axes.count(i) == 0) {
      extents.push_back(input->length(i));
    } else if (keep) {
      extents.push_back(1);
    }
  }
  return extents;
}

class ReductionComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op, const Tensors& inputs, const Tensors& outputs) const override {
    const ReductionParam* param = op->main_as_ReductionParam();
    if (inputs.empty() || outputs.empty()) return false;
    const Tensor* input = inputs[0];
    Tensor* output = outputs[0];
    setFormat(output, formatOf(input));
    output->buffer.type = input->buffer.type;
    const auto axes = readReductionAxes(op, inputs);
    if (!axes) return false;
    if (axes->all) return setExtents(output, {});
    const bool keep = param != nullptr && param->keepDims();
    return setExtents(output, reducedExtents(input, axes->axes, keep));
  }
};

class ReduceJoinComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op, const Tensors& inputs, const Tensors& outputs) const override {
    const ReduceJoin* param = op->main_as_ReduceJoin();
    if (inputs.size() < 2 || outputs.empty()) return false;
    const auto axisValue = intValues(inputs[1]);
    if (!axisValue || axisValue->empty()) return false;
    const auto axis = normalizeAxis((*axisValue)[0], inputs[0]->dimensions());
    if (!axis) return false;
    Tensor* output = outputs[0];
    setExtents(output, reducedExtents(inputs[0], {*axis}, param != nullptr && param->keepDims()));
    output->setType(DataType_STRING);
    setFormat(output, DataFormat_NHWC);
    return true;
  }
};

class MomentsComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op, const Tensors& inputs, const Tensors& outputs) const override {
    const MomentsParam* param = op->main_as_MomentsParam();
    if (inputs.empty() || outputs.size() < 2) return false;
    const Tensor* input = inputs[0];
    std::vector<int> extents;
    DataFormat format = DataFormat_NCHW;
    if (param != nullptr && param->dims() != nullptr) {
      const bool keep = !hasField(param, MomentsParam::VT_KEEPDIMS) || param->keepDims();
      std::set<int> listed;
      for (int d : *param->dims()) {
        if (d < 0 || d >= input->dimensions()) return false;
        listed.insert(d);
      }
      extents = reducedExtents(input, listed, keep);
      format = DataFormat_NC4HW4;
    }
    for (int i = 0; i < 2; ++i) {
      setExtents(outputs[i], extents);
      outputs[i]->buffer.type = input->buffer.type;
      setFormat(outputs[i], format);
    }
    return true;
  }
};

class ArgMaxComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op, const Tensors& inputs, const Tensors& outputs) const override {
    const ArgMax* param = op->main_as_ArgMax();
    if (param == nullptr || inputs.empty() || outputs.empty()) return false;
    const Tensor* input = inputs[0];
    Tensor* output = outputs[0];
    const int rank = input->dimensions();
    TensorUtils::copyShape(input, output, true);
    const int axis = param->axis();
    if (formatOf(input) != DataFormat_NC4HW4) {
      const auto at = normalizeAxis(axis, rank);
      if (!at) return false;
      std::vector<int> extents = extentsOf(input);
      extents.erase(extents.begin() + *at);
      setExtents(output, extents);
      output->buffer.type = ElementType::of<int32_t>();
      return true;
    }
    output->buffer.type = ElementType::of<float>();
    const bool outMaxVal = param->setting0() != 0;
    const int topK = param->setting1();
    const int value = outMaxVal ? 2 * topK : topK;
    if (rank < 4) return false;
    if (axis == kArgMaxOverImage) {
      std::vector<int> extents(rank, 1);
      extents[0] = input->length(0);
      extents[1] = outMaxVal ? 2 : 1;
      extents[2] = topK;
      setExtents(output, extents);
    } else if (axis != 0) {
      const auto at = normalizeAxis(axis, rank);
      if (!at) return false;
      output->setLength(*at, value);
    } else if (input->length(3) >= 2) {
      output->setLength(3, value);
    } else if (input->length(2) < 2) {
      output->setLength(1, value);
    } else {
      output->setLength(2, value);
    }
    return true;
  }
};

class GatherComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op, const Tensors& inputs, const Tensors& outputs) const override {
    if (inputs.size() < 2 || outputs.empty()) return false;
    const Tensor* params = inputs[0];
    const Tensor* indices = inputs[1];
    if (indices->getType().code != TypeInt) return false;
    int axis = 0;
    if (inputs.size() == 3) {
      const auto value = intValues(inputs[2]);
      if (!value || value->empty()) return false;
      axis = (*value)[0];
    }
    if (op->main_type() == OpParameter_Axis && op->main_as_Axis() != nullptr) {
      const Axis* table = op->main_as_Axis();
      axis = hasField(table, Axis::VT_AXIS) ? table->axis() : 0;
    }
    const auto at = normalizeAxis(axis, params->dimensions());
    if (!at) return false;
    std::vector<int> extents;
    for (int i = 0; i < *at; ++i) extents.push_back(params->length(i));
    for (int i = 0; i < indices->dimensions(); ++i) extents.push_back(indices->length(i));
    for (int i = *at + 1; i < params->dimensions(); ++i) extents.push_back(params->length(i));
    copyAll(params, outputs[0]);
    return setExtents(outputs[0], extents);
  }
};

class GatherNDComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op*, const Tensors& inputs, const Tensors& outputs) const override {
    if (inputs.size() < 2 || outputs.empty()) return false;
    const Tensor* params = inputs[0];
    const Tensor* indices = inputs[1];
    if (indices->getType().code != TypeInt) {
      NEXO_LOGF(LS_ERROR, "Tavro", "Don't support not int indices");
      return false;
    }
    const int p = params->dimensions(), q = indices->dimensions();
    if (p < 1 || q < 1) {
      NEXO_LOGF(LS_ERROR, "Tavro", "params->dimensions() < 1 || indices->dimensions() < 1");
      return false;
    }
    const int nd = indices->length(q - 1);
    if (p < nd) {
      NEXO_LOGF(LS_ERROR, "Tavro", "indiceNd >  params->dimensions()");
      return false;
    }
    if (nd < 0) return false;
    std::vector<int> extents;
    for (int i = 0; i < q - 1; ++i) extents.push_back(indices->length(i));
    for (int i = nd; i < p; ++i) extents.push_back(params->length(i));
    copyAll(params, outputs[0]);
    return setExtents(outputs[0], extents);
  }
};

class SetDiff1DComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op*, const Tensors& inputs, const Tensors& outputs) const override {
    if (inputs.size() < 2 || outputs.empty()) return false;
    if (inputs[0]->getType().code != TypeInt || inputs[1]->getType().code != TypeInt) {
      return false;
    }
    Tensor* output = outputs[0];
    setFormat(output, formatOf(inputs[0]));
    output->buffer.type = inputs[0]->buffer.type;
    const auto x = intValues(inputs[0]);
    const auto y = intValues(inputs[1]);
    if (!x || !y) return false;
    const std::unordered_set<int> removed(y->begin(), y->end());
    int kept = 0;
    for (int v : *x) kept += removed.count(v) == 0 ? 1 : 0;
    return setExtents(output, {kept});
  }
};

class UnravelIndexComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op*, const Tensors& inputs, const Tensors& outputs) const override {
    if (inputs.size() < 2 || outputs.empty()) return false;
    const Tensor* indices = inputs[0];
    const Tensor* dims = inputs[1];
    if (dims->dimensions() != 1) {
      checkFailed("dims->dimensions() == 1", "\"dims should be one dimension tensor!\"");
      if (dims->dimensions() < 1) return false;
    }
    Tensor* output = outputs[0];
    if (indices->dimensions() >= 1) {
      setExtents(output, {dims->length(0), elementCountOf(indices)});
    } else {
      setExtents(output, {dims->length(0)});
    }
    output->buffer.type = ElementType::of<int32_t>();
    return true;
  }
};

class CastComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op, const Tensors& inputs, const Tensors& outputs) const override {
    if (inputs.empty() || outputs.empty()) return false;
    Tensor* output = outputs[0];
    TensorUtils::copyShape(inputs[0], output, true);
    switch (op->type()) {
      case OpType_FloatToInt8:
        output->buffer.type = ElementType::of<int8_t>();
        return true;
      case OpType_Int8ToFloat:
        output->buffer.type = ElementType::of<float>();
        return true;
      case OpType_AsString:
        output->setType(DataType_STRING);
        return true;
      default: {
        const CastParam* param = op->main_as_CastParam();
        if (param == nullptr) return false;
        const auto type = TensorUtils::findElementType(param->dstType());
        if (!type) return false;
        output->setType(param->dstType());
        return true;
      }
    }
  }
};

class RandomUniformComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op, const Tensors& inputs, const Tensors& outputs) const override {
    const RandomUniform* param = op->main_as_RandomUniform();
    if (inputs.empty() || outputs.empty()) return false;
    const auto shape = intValues(inputs[0]);
    if (!shape) return false;
    for (int e : *shape) {
      if (e < 0) return false;
    }
    Tensor* output = outputs[0];
    if (!setExtents(output, *shape)) return false;
    const int type = param != nullptr ? param->dataType() : DataType_FLOAT;
    if (!TensorUtils::findElementType(type)) return false;
    output->setType(type);
    TensorUtils::setLinearLayout(output);
    return true;
  }
};

class LinSpaceComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op*, const Tensors& inputs, const Tensors& outputs) const override {
    if (inputs.size() < 3 || outputs.empty()) return false;
    const auto count = intValues(inputs[2]);
    if (!count || count->empty() || (*count)[0] < 0) return false;
    Tensor* output = outputs[0];
    setExtents(output, {(*count)[0]});
    output->buffer.type = ElementType::of<float>();
    setFormat(output, formatOf(inputs[0]));
    return true;
  }
};

class FillComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op*, const Tensors& inputs, const Tensors& outputs) const override {
    if (inputs.size() < 2 || outputs.empty() || inputs[0]->dimensions() < 1) return false;
    auto shape = intValues(inputs[0]);
    if (!shape || static_cast<int>(shape->size()) < inputs[0]->length(0)) return false;
    shape->resize(inputs[0]->length(0));
    for (int e : *shape) {
      if (e < 0) return false;
    }
    Tensor* output = outputs[0];
    if (!setExtents(output, *shape)) return false;
    output->buffer.type = inputs[1]->buffer.type;
    setFormat(output, formatOf(inputs[1]));
    return true;
  }
};

class SegmentComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op*, const Tensors& inputs, const Tensors& outputs) const override {
    if (inputs.size() < 2 || outputs.empty() || inputs[0]->dimensions() < 1) return false;
    const auto ids = intValues(inputs[1]);
    const int rows = inputs[0]->length(0);
    if (!ids || rows < 1 || static_cast<int>(ids->size()) < rows) return false;
    const int last = (*ids)[rows - 1];
    if (last < 0 || last == INT32_MAX) return false;
    Tensor* output = outputs[0];
    TensorUtils::copyShape(inputs[0], output, true);
    output->setLength(0, last + 1);
    return true;
  }
};

class EltwiseComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op*, const Tensors& inputs, const Tensors& outputs) const override {
    if (inputs.empty() || outputs.empty()) return false;
    copyAll(inputs[0], outputs[0]);
    return true;
  }

  float onComputeFlops(const Op*, const Tensors& inputs, const Tensors& outputs) const override {
    if (inputs.empty() || outputs.empty()) return 0.0f;
    return static_cast<float>(elementCountOf(outputs[0])) * SizeComputer::kMillionth *
           static_cast<float>(inputs.size() - 1);
  }
};

class CosineSimilarityComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op*, const Tensors& inputs, const Tensors& outputs) const override {
    if (inputs.size() < 3 || outputs.empty()) return false;
    const auto axisValue = intValues(inputs[2]);
    if (!axisValue || axisValue->empty()) return false;
    const auto axis = normalizeAxis((*axisValue)[0], inputs[0]->dimensions());
    if (!axis) return false;
    std::vector<int> extents = extentsOf(inputs[0]);
    extents.erase(extents.begin() + *axis);
    Tensor* output = outputs[0];
    setExtents(output, extents);
    output->buffer.type = inputs[0]->buffer.type;
    setFormat(output, DataFormat_NCHW);
    return true;
  }
};

class GRUComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op, const Tensors& inputs, const Tensors& outputs) const override {
    const RNNParam* param = op->main_as_RNNParam();
    if (param == nullptr || inputs.empty() || outputs.empty() || inputs[0]->dimensions() < 2) {
      return false;
    }
    const Tensor* input = inputs[0];
    const int d = param->bidirectional() ? 2 : 1;
    const int h = param->numUnits();
    const int t = input->length(0), batch = input->length(1);
    Tensor* output = outputs[0];
    setFormat(output, formatOf(input));
    output->buffer.type = input->buffer.type;
    if (param->allSteps()) {
      TensorUtils::setShape(output, {t, d, batch, h});
      if (outputs.size() > 1) {
        TensorUtils::setShape(outputs[1], {1, d, batch, h});
        outputs[1]->buffer.type = input->buffer.type;
        setFormat(outputs[1], formatOf(input));
      }
    } else {
      TensorUtils::setShape(output, {1, d, batch, h});
    }
    return true;
  }
};

class PluginComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op, const Tensors& inputs, const Tensors& outputs) const override {
    if (inputs.empty() && outputs.empty()) {
      checkFailed("inputs.size() > 0 || outputs.size() > 0",
                  "\"Plugin op should has inputs or outputs, or both of them.\"");
    }
    const Plugin* param = op->main_as_Plugin();
    const std::string name =
        param != nullptr && param->type() != nullptr ? param->type()->str() : std::string();
    const std::shared_ptr<plugin::ShapeKernel> kernel = plugin::ShapeKernelRegistry::get(name);
    if (kernel == nullptr) {
      checkFailed("nullptr != kernel.get()",
                  "\"Shape inference kernel has not been registered for plugin op.\"");
      return false;
    }
    plugin::ShapeContext context(inputs, outputs);
    if (param != nullptr && param->attributes() != nullptr) {
      for (const Attribute* attribute : *param->attributes()) {
        context.addAttribute(attribute->name()->str(), attribute);
      }
    }
    const bool ok = kernel->compute(&context);
    if (!ok) NEXO_LOGF(LS_ERROR, "Tavro", "Plugin op infer shape failed with false returned.");
    return ok;
  }
};

}  // namespace

void registerReductionShapes() {
  registerRule<EltwiseComputer>(OpType_Eltwise);
  registerRule<ArgMaxComputer>(OpType_ArgMax);
  registerRule<ReductionComputer>(OpType_Reduction, {1});
  registerRule<SegmentComputer>(OpType_Segment, {1});
  registerRule<EltwiseComputer>(OpType_SpatialProduct);
  registerRule<CastComputer>(OpType_AsString);
  registerRule<CastComputer>(OpType_Cast);
  registerRule<ReduceJoinComputer>(OpType_ReduceJoin, {1});
  registerRule<GatherComputer>(OpType_Gather);
  registerRule<GatherComputer>(OpType_GatherV2, {2});
  registerRule<FillComputer>(OpType_Fill, {0});
  registerRule<MomentsComputer>(OpType_Moments);
  registerRule<GRUComputer>(OpType_RNNSequenceGRU);
  registerRule<CosineSimilarityComputer>(OpType_CosineSimilarity, {2});
  registerRule<GatherNDComputer>(OpType_GatherND);
  registerRule<UnravelIndexComputer>(OpType_UnravelIndex);
  registerRule<LinSpaceComputer>(OpType_LinSpace, {2});
  registerRule<ArgMaxComputer>(OpType_ArgMin);
  registerRule<RandomUniformComputer>(OpType_RandomUniform, {0});
  registerRule<PluginComputer>(OpType_Plugin);
  registerRule<SetDiff1DComputer>(OpType_SetDiff1D, {0, 1});
  registerRule<CastComputer>(OpType_Int8ToFloat);
  registerRule<CastComputer>(OpType_FloatToInt8);
}

}  // namespace Tavro::shape
