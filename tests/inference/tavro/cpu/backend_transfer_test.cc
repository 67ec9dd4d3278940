#include <cstring>

#include "inference/tavro/backend/cpu/backend_transfer_execution.h"
#include "inference/tavro/cpu/cpu_test_support.h"

namespace Tavro::test {
namespace {

// A backend of another forward type that keeps its tensors in heap blocks of its own and counts
// the copies it makes. With core functions it counts as CPU-like (forward type 13).
class ForeignBackend final : public Backend, public CoreFunctionsHolder {
 public:
  ForeignBackend(int type, int bytes = 4, int pack = 4) : Backend(type) {
    core_.bytes = bytes;
    core_.pack = pack;
  }
  std::unique_ptr<Execution> onCreate(const std::vector<Tensor*>&, const std::vector<Tensor*>&,
                                      const Op*) override {
    return nullptr;
  }
  bool onAcquireBuffer(Tensor* tensor, MemoryKind kind) override {
    kinds.push_back(kind);
    blocks_.emplace_back(static_cast<size_t>(tensor->size()));
    tensor->buffer.host = blocks_.back().data();
    TensorUtils::getDescription(tensor)->backend = this;
    return true;
  }
  bool onReleaseBuffer(Tensor*, MemoryKind) override { return true; }
  bool onClearBuffer() override { return true; }
  ErrorCode onCopyBuffer(const Tensor* src, Tensor* dst) const override {
    ++copies;
    std::memcpy(dst->buffer.host, src->buffer.host, static_cast<size_t>(src->size()));
    return kNoError;
  }
  const CoreFunctions* coreFunctions() const override { return type() == 13 ? &core_ : nullptr; }

  mutable int copies = 0;
  std::vector<MemoryKind> kinds;

 private:
  CoreFunctions core_;
  std::vector<std::vector<uint8_t>> blocks_;
};

// Sums its inputs element by element into output 0, remembering what it was given.
class SumExecution final : public Execution {
 public:
  using Execution::Execution;
  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>&) override {
    seen = inputs;
    return kNoError;
  }
  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    float* out = outputs[0]->host<float>();
    for (int i = 0; i < outputs[0]->elementSize(); ++i) {
      out[i] = 0;
      for (const Tensor* input : inputs) {
        if (TensorUtils::getDescription(input)->memoryType != MemoryVirtual) {
          out[i] += input->host<float>()[i];
        }
      }
    }
    return kNoError;
  }
  std::vector<Tensor*> seen;
};

TEST(BackendTransfer, DecidesWhichTensorsNeedACopy) {
  CpuFixture cpu(1);
  ForeignBackend three(3), five(5), halfFloat(13, 2, 4), widePack(13, 4, 8), likeCpu(13, 4, 4);
  auto plain = hostTensor({1, 4, 2, 2}, DataFormat_NCHW);
  auto packed = hostTensor({1, 4, 2, 2}, DataFormat_NC4HW4);
  auto on = [](Tensor* t, Backend* b) {
    TensorUtils::getDescription(t)->backend = b;
    return t;
  };
  EXPECT_FALSE(needsBackendTransfer(on(plain.get(), nullptr), cpu.backend.get()));
  EXPECT_TRUE(needsBackendTransfer(on(plain.get(), nullptr), &three));
  EXPECT_FALSE(needsBackendTransfer(on(plain.get(), &three), &five));
  EXPECT_TRUE(needsBackendTransfer(on(plain.get(), &halfFloat), cpu.backend.get()));
  EXPECT_FALSE(needsBackendTransfer(on(plain.get(), &widePack), cpu.backend.get()));
  EXPECT_TRUE(needsBackendTransfer(on(packed.get(), &widePack), cpu.backend.get()));
  EXPECT_FALSE(needsBackendTransfer(on(packed.get(), &likeCpu), cpu.backend.get()));
  EXPECT_FALSE(needsBackendTransfer(on(plain.get(), &three), &three));
}

// An execution on a foreign backend reading CPU tensors, a constant, a tensor of a third backend
// and a virtual tensor: each gets a copy on the right backend, the constant only once.
TEST(BackendTransfer, CopiesInputsOntoTheExecutionsBackend) {
  CpuFixture cpu(1);
  ForeignBackend target(3), other(7);
  auto make = [&](float value, Backend* owner, TensorUsage usage) {
    auto t = hostTensor({1, 2, 2, 2}, DataFormat_NCHW);
    for (int i = 0; i < 8; ++i) t->host<float>()[i] = value + i;
    TensorUtils::getDescription(t.get())->backend = owner;
    TensorUtils::getDescription(t.get())->usage = usage;
    return t;
  };
  auto cpuInput = make(100, cpu.backend.get(), UsageNormal);
  auto constant = make(200, nullptr, UsageConstant);
  auto foreign = make(300, &other, UsageNormal);
  auto local = make(400, &target, UsageNormal);
  auto view = std::make_unique<Tensor>(4, Tensor::kChannelFirst);
  TensorUtils::copyShape(cpuInput.get(), view.get(), true);
  TensorUtils::getDescription(view.get())->memoryType = MemoryVirtual;
  Region region;
  TensorUtils::makeFullRegion(&region, cpuInput.get());
  TensorUtils::getDescription(view.get())->regions = {region};
  auto output = make(0, &target, UsageNormal);

  auto inner = std::make_shared<SumExecution>(&target);
  BackendTransferExecution wrapper(cpu.backend.get(), inner, true);
  const std::vector<Tensor*> inputs = {cpuInput.get(), constant.get(), foreign.get(), local.get(),
                                       view.get()};
  ASSERT_EQ(wrapper.onResize(inputs, {output.get()}), kNoError);
  ASSERT_EQ(inner->seen.size(), 5u);
  EXPECT_NE(inner->seen[0], cpuInput.get());
  EXPECT_NE(inner->seen[1], constant.get());
  EXPECT_NE(inner->seen[2], foreign.get());
  EXPECT_EQ(inner->seen[3], local.get());
  const Tensor* proxy = inner->seen[4];
  EXPECT_EQ(TensorUtils::getDescription(proxy)->regions[0].origin, inner->seen[0]);
  EXPECT_EQ(target.copies, 1);  // the constant, at resize
  EXPECT_EQ(std::count(target.kinds.begin(), target.kinds.end(), MemoryKind::DynamicSeparate), 1);

  for (int run = 0; run < 2; ++run) {
    ASSERT_EQ(wrapper.onExecute(inputs, {output.get()}), kNoError);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(output->host<float>()[i], 1000.0f + 4 * i);
  }
  // Per run: the CPU input and the second stage of the foreign one on the target, the first
  // stage of the foreign one on its own backend.
  EXPECT_EQ(target.copies, 1 + 2 * 2);
  EXPECT_EQ(other.copies, 2);

  // Inputs already on the execution's backend are passed through untouched.
  auto direct = std::make_shared<SumExecution>(&target);
  BackendTransferExecution passThrough(cpu.backend.get(), direct, true);
  ASSERT_EQ(passThrough.onResize({local.get()}, {output.get()}), kNoError);
  EXPECT_EQ(direct->seen, std::vector<Tensor*>{local.get()});
}

}  // namespace
}  // namespace Tavro::test
