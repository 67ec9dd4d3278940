#include "inference/tavro/schema/model.h"

namespace Tavro {
namespace {

bool tagsKnown(const flatbuffers::Vector<flatbuffers::Offset<Op>>* ops);

// An operator's own tag, and those of the operators its loop commands carry. The verifier has
// already bounded the nesting, so the recursion is as deep as the buffer allows and no deeper.
bool tagKnown(const Op* op) {
  if (op == nullptr) return true;
  if (static_cast<int>(op->main_type()) > kMaxOpParameterTag) return false;
  const LoopParam* loop = op->main_as_LoopParam();
  if (loop == nullptr || loop->commands() == nullptr) return true;
  for (const RegionCommand* command : *loop->commands()) {
    if (command != nullptr && !tagKnown(command->op())) return false;
  }
  return true;
}

bool tagsKnown(const flatbuffers::Vector<flatbuffers::Offset<Op>>* ops) {
  if (ops == nullptr) return true;
  for (const Op* op : *ops) {
    if (!tagKnown(op)) return false;
  }
  return true;
}

}  // namespace

bool verifyModel(const void* data, size_t size) {
  if (data == nullptr || size == 0 || size >= kModelMaxBytes) return false;
  const auto* bytes = static_cast<const uint8_t*>(data);
  flatbuffers::Verifier verifier(bytes, size, kModelMaxDepth, kModelMaxTables,
                                 /*check_alignment=*/true);
  if (!VerifyNetBuffer(verifier)) return false;
  const Net* net = GetNet(bytes);
  if (!tagsKnown(net->oplist())) return false;
  if (net->subGraphs() != nullptr) {
    for (const SubGraph* graph : *net->subGraphs()) {
      if (!tagsKnown(graph->ops())) return false;
    }
  }
  return true;
}

const char* opTypeName(int type) {
  if (type < OpType_MIN || type > OpType_MAX) return "";
  return EnumNameOpType(static_cast<OpType>(type));
}

const char* dataFormatName(int format) {
  if (format < DataFormat_MIN || format > DataFormat_MAX) return "";
  return EnumNameDataFormat(static_cast<DataFormat>(format));
}

}  // namespace Tavro
