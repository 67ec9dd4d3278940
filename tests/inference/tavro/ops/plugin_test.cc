// Plug-in compute kernels found by name, through real sessions.
#include <atomic>

#include "inference/tavro/backend/cpu/plugin_kernel_registry.h"
#include "inference/tavro/ops/session_runner.h"
#include "inference/tavro/shape/plugin_shape.h"

namespace Tavro::test {
namespace {

using Registry = plugin::ComputeKernelRegistry<plugin::CPUComputeKernel>;

// Counts ScaleKernel::init calls over the whole process, so a test has to compare against a value
// it read beforehand.
std::atomic<int> gInits{0};

// out = in x the "factor" attribute.
class ScaleKernel final : public plugin::CPUComputeKernel {
 public:
  bool init(plugin::PluginContext*) override {
    ++gInits;
    return true;
  }
  bool compute(plugin::PluginContext* context) override {
    const Attribute* factor = context->attribute("factor");
    // Returning false is how a kernel reports failure, and the run then fails with it.
    if (factor == nullptr || context->inputs().empty() || context->outputs().empty()) return false;
    const Tensor* in = context->inputs()[0];
    Tensor* out = context->outputs()[0];
    for (int i = 0; i < TensorUtils::elementCount(in); ++i) {
      out->host<float>()[i] = in->host<float>()[i] * factor->floatValue();
    }
    return true;
  }
};

// init succeeds, so the failure can only come from compute.
class FailingKernel final : public plugin::CPUComputeKernel {
 public:
  bool init(plugin::PluginContext*) override { return true; }
  bool compute(plugin::PluginContext*) override { return false; }
};

// Size inference for all the test kernels: the output takes the shape and the element type of the
// first input.
class SameShape final : public plugin::ShapeKernel {
 public:
  bool compute(plugin::ShapeContext* context) override {
    TensorUtils::copyShape(context->inputs()[0], context->outputs()[0], true);
    context->outputs()[0]->buffer.type = context->inputs()[0]->getType();
    return true;
  }
};

void registerKernels() {
  // Each test calls this first, as tests may run alone or in any order; the static initializer
  // makes the registration happen once per process.
  static const bool once = [] {
    // "test.missing" gets a shape kernel but no compute kernel, so its sizes can be inferred and
    // only the compute lookup fails.
    for (const char* name : {"test.scale", "test.fail", "test.missing"}) {
      plugin::ShapeKernelRegistry::add(name, [] { return std::make_unique<SameShape>(); });
    }
    Registry::add("test.scale", [] { return new ScaleKernel; });
    Registry::add("test.fail", [] { return new FailingKernel; });
    return true;
  }();
  (void)once;
}

ModelBuilder pluginNet(const std::string& kernel, std::vector<float> factors) {
  ModelBuilder b;
  const int in = b.input("x", {1, 3, 2, 2});
  PluginT p;
  p.type = kernel;
  // Every factor is stored under the same attribute name, so passing two of them makes a
  // duplicate.
  for (const float f : factors) {
    auto attribute = std::make_unique<AttributeT>();
    attribute->name = "factor";
    attribute->floatValue = f;
    p.attributes.push_back(std::move(attribute));
  }
  b.markOutput(b.op1(OpType_Plugin, "plug", {in}, param(std::move(p))));
  return b;
}

TEST(PluginOp, RunsTheRegisteredKernelWithTheFirstAttributeOfAName) {
  registerKernels();
  const int initsBefore = gInits;
  // Of the two attributes named "factor" the first must win: outputs are x * 2.5, not x * 7.
  SessionRunner net(pluginNet("test.scale", {2.5f, 7.0f}));
  ASSERT_TRUE(net.ready());
  const std::vector<float> x = seededValues(12, 1);
  // The second run checks that the kernel still works after its first use.
  for (int run = 0; run < 2; ++run) {
    ASSERT_EQ(net.run({{"x", {1, 3, 2, 2}, x}}), kNoError);
    const std::vector<float> out = net.read<float>("plug");
    ASSERT_EQ(out.size(), x.size());
    for (size_t i = 0; i < x.size(); ++i) EXPECT_EQ(out[i], x[i] * 2.5f);
  }
  // Only a lower bound: how often the engine initializes a kernel is left open.
  EXPECT_GE(gInits - initsBefore, 1);
}

TEST(PluginOp, AFailingComputeFailsTheRunAndAMissingKernelTheResize) {
  registerKernels();
  {
    SessionRunner net(pluginNet("test.fail", {1.0f}));
    ASSERT_TRUE(net.ready());
    // The session plans without trouble, and the kernel's false becomes kInvalidValue when it
    // runs.
    EXPECT_EQ(net.run({{"x", {1, 3, 2, 2}, seededValues(12, 1)}}), kInvalidValue);
  }
  {
    SessionRunner net(pluginNet("test.missing", {1.0f}));
    ASSERT_TRUE(net.ready());
    // Creating the session still succeeds; the missing kernel shows in run, where the session
    // keeps needing a resize.
    EXPECT_EQ(net.run({{"x", {1, 3, 2, 2}, seededValues(12, 1)}}), kComputeSizeError);
  }
}

TEST(PluginKernelRegistry, MakesANewKernelPerLookupAndKeepsTheFirstFactory) {
  registerKernels();
  EXPECT_EQ(Registry::get("test.unknown"), nullptr);
  // get hands out a new object that the caller owns, hence the unique_ptr.
  std::unique_ptr<plugin::CPUComputeKernel> a(Registry::get("test.scale"));
  std::unique_ptr<plugin::CPUComputeKernel> b(Registry::get("test.scale"));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a.get(), b.get());
  // A second factory under a taken name is refused and must leave the first in place. The cast
  // below proves it: a FailingKernel would give null there.
  EXPECT_FALSE(Registry::add("test.scale", [] { return new FailingKernel; }));
  std::unique_ptr<plugin::CPUComputeKernel> c(Registry::get("test.scale"));
  EXPECT_NE(dynamic_cast<ScaleKernel*>(c.get()), nullptr);
}

}  // namespace
}  // namespace Tavro::test
