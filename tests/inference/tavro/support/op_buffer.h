// An operator built at run time from its object form and kept in its own buffer, for tests that
// drive shape rules, decompositions or executions one operator at a time.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "inference/tavro/schema/model.h"

namespace Tavro::test {

class OpBuffer {
 public:
  explicit OpBuffer(const OpT& op) {
    flatbuffers::FlatBufferBuilder builder(1024);
    builder.Finish(Op::Pack(builder, &op));
    bytes_.assign(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
  }
  const Op* get() const { return flatbuffers::GetRoot<Op>(bytes_.data()); }

 private:
  std::vector<uint8_t> bytes_;
};

// An operator of `type` with `param`; named when a name is given.
template <typename Param>
OpBuffer makeOp(OpType type, Param param, const char* name = nullptr) {
  OpT op;
  op.type = type;
  if (name != nullptr) op.name = name;
  op.main.Set(std::move(param));
  return OpBuffer(op);
}

inline OpBuffer makeOp(OpType type, const char* name = nullptr) {
  OpT op;
  op.type = type;
  if (name != nullptr) op.name = name;
  return OpBuffer(op);
}

}  // namespace Tavro::test
