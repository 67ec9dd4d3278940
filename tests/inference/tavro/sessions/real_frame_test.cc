// The encoder-decoder net on a picture of the real clip, against its definition in double
// precision, and the memory a run of it takes: none.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "inference/tavro/backend/cpu/cpu_elementwise.h"
#include "inference/tavro/backend/cpu/cpu_wrappers.h"
#include "inference/tavro/cpu/cpu_test_support.h"
#include "inference/tavro/sessions/session_nets.h"
#include "inference/tavro/sessions/session_support.h"
#include "platform/y4m_reader.h"
#include "support/tools.h"

// Every block this program takes through operator new (and so every standard container's), for
// the check that a run takes none.
namespace {
std::atomic<uint64_t> heapBlocks{0};
std::atomic<uint64_t> heapBlocksFreed{0};
}  // namespace

void* operator new(std::size_t size) {
  heapBlocks.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The blocks go back to the heap they came from (a checked build's own operator delete would
// take them for another heap's).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
  if (p != nullptr) heapBlocksFreed.fetch_add(1, std::memory_order_relaxed);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
#pragma GCC diagnostic pop

namespace Tavro::test {
namespace {

constexpr int kHeight = 72;
constexpr int kWidth = 128;

// The clip's first picture, box-filtered down to kWidth x kHeight and turned into planar RGB in
// [0, 1] (BT.601).
std::vector<float> clipPicture() {
  platform::Y4mReader reader;
  EXPECT_TRUE(reader.Open(nexo::test::RealClipPath())) << reader.error();
  const int width = reader.width(), height = reader.height();
  EXPECT_TRUE(width % (2 * kWidth) == 0 && height % (2 * kHeight) == 0 &&
              width / kWidth == height / kHeight)
      << width << " x " << height;
  std::vector<uint8_t> frame(reader.frame_bytes());
  EXPECT_EQ(reader.ReadFrame(frame), platform::Y4mReader::ReadResult::kFrame) << reader.error();
  if (testing::Test::HasFailure()) return {};

  // The mean of each plane over the box of source samples below one output pixel.
  auto boxMean = [&](const uint8_t* plane, int planeWidth, int factor, int y, int x) {
    double sum = 0;
    for (int dy = 0; dy < factor; ++dy) {
      for (int dx = 0; dx < factor; ++dx)
        sum += plane[(y * factor + dy) * planeWidth + x * factor + dx];
    }
    return sum / (factor * factor);
  };
  const int factor = width / kWidth;
  const uint8_t* luma = frame.data();
  const uint8_t* u = luma + size_t(width) * height;
  const uint8_t* v = u + size_t(width / 2) * (height / 2);
  const bool full = reader.full_range();
  std::vector<float> rgb(size_t(3) * kHeight * kWidth);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const double l = boxMean(luma, width, factor, y, x);
      const double cb = boxMean(u, width / 2, factor / 2, y, x) - 128;
      const double cr = boxMean(v, width / 2, factor / 2, y, x) - 128;
      const double yy = full ? l : 1.164 * (l - 16);
      const double c = full ? 1.0 : 1.138;  // chroma spans 16 to 240 in video range
      const double channel[3] = {yy + 1.402 * c * cr, yy - 0.344 * c * cb - 0.714 * c * cr,
                                 yy + 1.772 * c * cb};
      for (int k = 0; k < 3; ++k) {
        rgb[(size_t(k) * kHeight + y) * kWidth + x] =
            static_cast<float>(std::clamp(channel[k] / 255.0, 0.0, 1.0));
      }
    }
  }
  return rgb;
}

TEST(RealFrame, EncoderDecoderMatchesItsDefinitionOnEveryThreadCount) {
  const std::vector<float> picture = clipPicture();
  ASSERT_FALSE(picture.empty());
  // A picture, not a flat field: the judge would pass a net that ignores its input otherwise.
  const auto [darkest, brightest] = std::minmax_element(picture.begin(), picture.end());
  ASSERT_GT(*brightest - *darkest, 0.5f);

  const EncoderDecoderNet net = EncoderDecoderNet::make(kHeight, kWidth);
  const std::vector<double> expected = net.reference(picture);
  double largest = 0;
  for (double v : expected) largest = std::max(largest, std::abs(v));
  ASSERT_GT(largest, 0.1);

  InterpreterPtr interpreter = loadModel(net.model);
  ASSERT_NE(interpreter, nullptr);
  for (const int threads : {1, 3, 8}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    Session* session = openSession(interpreter.get(), threads);
    ASSERT_NE(session, nullptr);
    ASSERT_FALSE(session->needResize());
    // Twice: the second run starts from what the first left in the shared pool.
    for (int run = 0; run < 2; ++run) {
      fillInput(interpreter.get(), session, "image", picture);
      ASSERT_EQ(interpreter->runSession(session), kNoError);
      const std::vector<float> mask = readOutput(interpreter.get(), session, "mask");
      ASSERT_EQ(mask.size(), expected.size());
      double worst = 0;
      size_t worstAt = 0;
      for (size_t i = 0; i < expected.size(); ++i) {
        const double error = std::abs(mask[i] - expected[i]);
        if (!(error <= worst)) worst = error, worstAt = i;
      }
      EXPECT_LE(worst, 1e-3) << "at " << worstAt << ": " << mask[worstAt] << " for "
                             << expected[worstAt] << ", largest " << largest;
    }
    EXPECT_TRUE(interpreter->releaseSession(session));
  }
}

// The blocks of operator new that are taken and not yet given back.
uint64_t heapBlocksHeld() { return heapBlocks.load() - heapBlocksFreed.load(); }

// An operator run in another element type casts its inputs into copies that each resize makes
// afresh, as the plan's memory is cleared: those of the plan before are given back, and a kept
// execution resized again and again holds no more of the heap than after its first resize.
TEST(CastCopies, AKeptTypeAdapterHoldsNoMoreHeapAfterEachResize) {
  CpuFixture cpu(1);
  constexpr ElementType kI8{TypeInt, 8, 1};
  std::unique_ptr<Tensor> a = hostTensor({1, 4}, DataFormat_NCHW, kI8);
  std::unique_ptr<Tensor> b = hostTensor({1, 4}, DataFormat_NCHW, kI8);
  auto quant = std::make_shared<QuantAttr>();
  quant->scale = 0.5f;
  for (Tensor* input : {a.get(), b.get()}) {
    TensorUtils::getDescription(input)->quantAttr = quant;
    TensorUtils::getDescription(input)->useCount = 1;
    for (int i = 0; i < 4; ++i) input->host<int8_t>()[i] = int8_t(2 * i + 1);
  }
  std::unique_ptr<Tensor> out = hostTensor({1, 4}, DataFormat_NCHW);
  BinaryOpT parameter;
  const OpBuffer op = makeOp(OpType_BinaryOp, parameter);
  std::unique_ptr<Execution> add = cpu.backend->onCreate({a.get(), b.get()}, {out.get()}, op.get());
  ASSERT_NE(dynamic_cast<CPUTypeAdapterExecution*>(add.get()), nullptr);

  std::optional<uint64_t> heldAfterFirst;
  for (int resize = 0; resize < 50; ++resize) {
    SCOPED_TRACE(resize);
    ASSERT_TRUE(cpu.backend->onClearBuffer());
    ASSERT_EQ(add->onResize({a.get(), b.get()}, {out.get()}), kNoError);
    ASSERT_EQ(add->onExecute({a.get(), b.get()}, {out.get()}), kNoError);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(out->host<float>()[i], float(2 * i + 1)) << i;
    if (!heldAfterFirst) heldAfterFirst = heapBlocksHeld();
    EXPECT_EQ(heapBlocksHeld(), *heldAfterFirst);
  }
}

// Copies its one float input to its output; refuses inputs of more than `limit` values.
class CopyUpTo final : public Execution {
 public:
  CopyUpTo(Backend* backend, int limit) : Execution(backend), mLimit(limit) {}
  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override {
    (void)outputs;
    return inputs[0]->elementSize() > mLimit ? kSizeMismatch : kNoError;
  }
  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    std::copy_n(inputs[0]->host<float>(), inputs[0]->elementSize(), outputs[0]->host<float>());
    return kNoError;
  }

 private:
  const int mLimit;
};

class CopyUpToCreator final : public CPUBackend::Creator {
 public:
  explicit CopyUpToCreator(int limit) : mLimit(limit) {}
  std::unique_ptr<Execution> onCreate(const std::vector<Tensor*>& inputs,
                                      const std::vector<Tensor*>& outputs, const Op* op,
                                      Backend* backend) const override {
    (void)inputs, (void)outputs, (void)op;
    return std::make_unique<CopyUpTo>(backend, mLimit);
  }

 private:
  const int mLimit;
};

// A kept execution that refuses the new shapes leaves no cast copy behind: the execution made in
// its place casts its input afresh and reads what the input holds now, and the refused one's copy
// goes back to the plan.
TEST(CastCopies, AKeptTypeAdapterThatRefusesNewShapesLeavesNoCopyForTheOneMadeInItsPlace) {
  CpuFixture cpu(1);
  constexpr ElementType kI8{TypeInt, 8, 1};
  const auto quant = std::make_shared<QuantAttr>();
  quant->scale = 0.5f;
  const auto input = [&](int count, int8_t first) {
    std::unique_ptr<Tensor> tensor = hostTensor({1, count}, DataFormat_NCHW, kI8);
    TensorUtils::getDescription(tensor.get())->quantAttr = quant;
    TensorUtils::getDescription(tensor.get())->useCount = 1;
    for (int i = 0; i < count; ++i) tensor->host<int8_t>()[i] = int8_t(first + 2 * i);
    return tensor;
  };
  std::unique_ptr<Tensor> small = input(4, 1);
  std::unique_ptr<Tensor> out = hostTensor({1, 8}, DataFormat_NCHW);
  const CopyUpToCreator keptCreator(4), freshCreator(8);
  CPUTypeAdapterExecution kept(&keptCreator, nullptr, cpu.backend.get(), {small.get()}, {out.get()},
                               ElementType::of<float>());
  ASSERT_TRUE(kept.valid());
  ASSERT_TRUE(cpu.backend->onClearBuffer());
  ASSERT_EQ(kept.onResize({small.get()}, {out.get()}), kNoError);
  ASSERT_EQ(kept.onExecute({small.get()}, {out.get()}), kNoError);
  EXPECT_EQ(out->host<float>()[3], 3.5f);

  // A new plan, with eight values in place of four.
  std::unique_ptr<Tensor> large = input(8, 11);
  ASSERT_TRUE(cpu.backend->onClearBuffer());
  EXPECT_NE(kept.onResize({large.get()}, {out.get()}), kNoError);
  EXPECT_EQ(cpu.backend->castCache().count(large.get()), 0u);
  CPUTypeAdapterExecution fresh(&freshCreator, nullptr, cpu.backend.get(), {large.get()},
                                {out.get()}, ElementType::of<float>());
  ASSERT_TRUE(fresh.valid());
  ASSERT_EQ(fresh.onResize({large.get()}, {out.get()}), kNoError);
  std::fill_n(out->host<float>(), 8, -1.0f);
  ASSERT_EQ(fresh.onExecute({large.get()}, {out.get()}), kNoError);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out->host<float>()[i], 0.5f * float(11 + 2 * i)) << i;
}

// After the first resize a run takes no block from the planners, the aligned heap or operator
// new: tensor memory and every step's tables are planned once per resize.
TEST(RealFrame, RunsTakeNoMemoryAfterTheFirstResize) {
  // The judges count: a host tensor is one aligned block, a vector one block of operator new.
  const uint64_t before = memoryAllocationCount();
  std::unique_ptr<Tensor> host(Tensor::create<float>({4, 4}));
  EXPECT_GT(memoryAllocationCount(), before);
  const uint64_t newBefore = heapBlocks.load();
  EXPECT_EQ(std::vector<int>(3).size(), 3u);
  EXPECT_GT(heapBlocks.load(), newBefore);

  const EncoderDecoderNet encoderDecoder = EncoderDecoderNet::make(kHeight, kWidth);
  const ProductNet product = ProductNet::make();
  // A classifier head: depthwise and pointwise layers, pooling, a reshape and softmax.
  ModelBuilder head;
  ConvolutionShape depthwise;
  depthwise.inputCount = 6, depthwise.depthwise = true, depthwise.kernelX = depthwise.kernelY = 3;
  depthwise.strideX = depthwise.strideY = 2, depthwise.padX = depthwise.padY = 1;
  depthwise.relu6 = true;
  ConvolutionShape pointwise;
  pointwise.inputCount = 6, pointwise.outputCount = 10;
  int x = head.input("features", {1, 6, 16, 16}, DataFormat_NC4HW4);
  x = head.convolution("depthwise", x, depthwise, 41);
  x = head.convolution("pointwise", x, pointwise, 43);
  x = head.pool("pool", x, 8, 1, 0, true);
  head.markOutput(head.softmax("scores", head.reshape("flat", x, {1, 10}), 1));
  const std::vector<uint8_t> headModel = head.finish();
  // Resizes: a residual sum of packed images, then nearest, rounded-nearest, bilinear and cubic
  // resizes.
  ModelBuilder resizes;
  ConvolutionShape mix;
  mix.inputCount = mix.outputCount = 8, mix.kernelX = mix.kernelY = 3;
  mix.padX = mix.padY = 1;
  int y = resizes.input("pixels", {1, 8, 12, 20}, DataFormat_NC4HW4);
  y = resizes.binary("residual", BinaryOperation_add, resizes.convolution("mix", y, mix, 47), y);
  for (const auto& [mode, scale] : {std::pair{1, 2.0f}, {4, 0.75f}, {2, 1.5f}, {3, 0.5f}}) {
    InterpT resize;
    resize.resizeType = mode;
    resize.heightScale = resize.widthScale = scale;
    OpParameterUnion parameter;
    parameter.Set(std::move(resize));
    y = resizes.op1(OpType_Interp, "resize" + std::to_string(mode), {y}, std::move(parameter));
  }
  resizes.markOutput(y);
  const std::vector<uint8_t> resizesModel = resizes.finish();
  const struct {
    const char* name;
    const std::vector<uint8_t>& model;
    const char* input;
    std::vector<float> values;
  } nets[] = {
      {"encoder-decoder", encoderDecoder.model, "image",
       seededValues(size_t(3) * kHeight * kWidth, 9, 0.0f, 1.0f)},
      {"products and gathers", product.model, "x", ProductNet::images(1, 9)},
      {"classifier head", headModel, "features", seededValues(6 * 16 * 16, 9)},
      {"resizes", resizesModel, "pixels", seededValues(8 * 12 * 20, 9)},
  };
  for (const auto& net : nets) {
    SCOPED_TRACE(net.name);
    InterpreterPtr interpreter = loadModel(net.model);
    ASSERT_NE(interpreter, nullptr);
    for (const int threads : {1, 4}) {
      Session* session = openSession(interpreter.get(), threads);
      ASSERT_NE(session, nullptr);
      for (int run = 0; run < 3; ++run) {
        fillInput(interpreter.get(), session, net.input, net.values);
        const uint64_t taken = engineAllocations(session);
        const uint64_t blocks = heapBlocks.load();
        const ErrorCode code = interpreter->runSession(session);
        const uint64_t blocksAfter = heapBlocks.load();
        ASSERT_EQ(code, kNoError);
        EXPECT_EQ(engineAllocations(session), taken) << threads << " threads, run " << run;
        // The first run of several threads may start the process's pool threads, once.
        if (run > 0) {
          EXPECT_EQ(blocksAfter, blocks) << threads << " threads, run " << run;
        }
      }
    }
  }
}

}  // namespace
}  // namespace Tavro::test
