/*
 * Exercises the CPU runtime and backend end to end: thread counts and work shares, the registry of
 * operator creators, the wrappers that onCreate puts around an operator, memory planning and
 * buffer copies. Most tests build a fixture and host tensors, set quantisation or use counts in
 * the tensor descriptions, then create, resize and execute an operator in that order. The cast
 * cache and the buffer allocator belong to the backend, so operators made on one fixture share
 * them, and the order of resizes decides who reuses whose memory. The creator registry is shared
 * more widely than one fixture, so it is filled before it is queried.
 */
#include <cmath>
#include <cstring>
#include <vector>

#include "inference/tavro/backend/cpu/cpu_backend.h"
#include "inference/tavro/backend/cpu/cpu_wrappers.h"
#include "inference/tavro/cpu/cpu_test_support.h"
#include "support/log_capture.h"

namespace Tavro::test {
namespace {

constexpr ElementType kF32{TypeFloat, 32, 1};
constexpr ElementType kI8{TypeInt, 8, 1};

TEST(CpuRuntime, ClampsThreadsAndAnswersItsQuestions) {
  registerCPURuntimeCreator();
  // Counts are held between 1 and 32: 0 and -3 rise to 1, 64 drops to 32, and 7 passes through
  // unchanged.
  const struct { int requested, expected; } cases[] = {{0, 1}, {-3, 1}, {7, 7}, {64, 32}};
  for (const auto& c : cases) {
    RuntimeRequest request;
    request.threadCount = c.requested;
    CPURuntime runtime(request);
    EXPECT_EQ(runtime.threadNumber(), c.expected) << c.requested;
    EXPECT_EQ(runtime.onGetCompileMode(), 2);
  }
  RuntimeRequest request;
  // Validation accepts this request but also rewrites it: mode goes in as 9 and comes out as 0, so
  // a caller has to go on with the request as validation left it.
  request.mode = 9;
  EXPECT_TRUE(registerCPURuntimeCreator()->onValidate(request));
  EXPECT_EQ(request.mode, 0u);
  // Registering again hands back the same creator, which is why other tests can call this function
  // without caring whether it already ran.
  EXPECT_EQ(registerCPURuntimeCreator(), registerCPURuntimeCreator());
  CPURuntime runtime(request);
  // Setting a cache reports success although nothing can be read back: the pointer returned
  // afterwards is null.
  EXPECT_TRUE(runtime.onSetCache("x", 1));
  EXPECT_EQ(runtime.onGetCache().first, nullptr);
}

TEST(CpuBackend, SplitsWorkAndCountsPaddedElements) {
  CpuFixture four(4);
  // The pair is the size of a share and the number of shares, with the size rounded up to a
  // multiple of four. Five items on four threads need 2 each, which becomes 4, and shares of 4
  // cover five items in 2 parts. No work still gives one share, of size 0.
  EXPECT_EQ(four.backend->splitWork(5), std::make_pair(4, 2));
  EXPECT_EQ(four.backend->splitWork(0), std::make_pair(0, 1));
  CpuFixture one(1);
  EXPECT_EQ(one.backend->splitWork(10), std::make_pair(12, 1));
  // The packed layout stores channels in groups of four, so 3 channels take the room of 4: 4 * 2 *
  // 2 = 16 elements, against 3 * 2 * 2 = 12 in the plain layout.
  auto packed = hostTensor({1, 3, 2, 2}, DataFormat_NC4HW4);
  auto plain = hostTensor({1, 3, 2, 2}, DataFormat_NCHW);
  EXPECT_EQ(one.backend->paddedElementCount(packed.get()), 16);
  EXPECT_EQ(one.backend->paddedElementCount(plain.get()), 12);
}

TEST(CpuBackend, RegistryKeepsTheFirstCreator) {
  registerCPURuntimeCreator();
  const CPUBackend::Creator* raster = CPUBackend::findCreator(OpType_Raster);
  ASSERT_NE(raster, nullptr);
  nexo::test::LogCapture log(rtc::LS_DEBUG);
  // A null creator is offered on purpose: had it replaced the registered one, the lookup below
  // would no longer return the same pointer.
  EXPECT_FALSE(CPUBackend::addCreator(OpType_Raster, nullptr));
  EXPECT_EQ(log.Said("Tavro"), "Error: 128 type has be added\n");
  EXPECT_EQ(CPUBackend::findCreator(OpType_Raster), raster);

  CpuFixture cpu(1);
  auto t = hostTensor({4}, DataFormat_NCHW);
  // Drops the message of the refused registration, so that the last check sees only what the
  // onCreate calls log.
  log.Clear();
  const OpBuffer unknown = makeOp(OpType_Dropout);
  EXPECT_EQ(cpu.backend->onCreate({t.get()}, {t.get()}, unknown.get()), nullptr);
  const OpBuffer batchNorm = makeOp(OpType_BatchNorm);
  // This operator yields no execution either, but it adds nothing to the log: the expected text
  // below holds the Dropout line alone.
  EXPECT_EQ(cpu.backend->onCreate({t.get()}, {t.get()}, batchNorm.get()), nullptr);
  EXPECT_EQ(log.Said("Tavro"), "Don't support type [Dropout], \n");
}

// Builds an addition from default binary parameters. The op buffer is a local that is gone when
// this returns, so the execution must take what it needs from the op while onCreate runs.
std::unique_ptr<Execution> makeAdd(CPUBackend* backend, Tensor* a, Tensor* b, Tensor* out) {
  BinaryOpT param;
  const OpBuffer op = makeOp(OpType_BinaryOp, param);
  return backend->onCreate({a, b}, {out}, op.get());
}

TEST(CpuBackend, CheckedBackendsRefuseNonFiniteValues) {
  // The fixture's second argument decides about the guard: 4 gives the bare operator, 1 gives one
  // wrapped in CPUValueGuardExecution, as the two casts below tell apart.
  CpuFixture unchecked(1, 4);
  CpuFixture checked(1, 1);
  auto a = hostTensor({4}, DataFormat_NCHW);
  auto out = hostTensor({4}, DataFormat_NCHW);
  auto plain = makeAdd(unchecked.backend.get(), a.get(), a.get(), out.get());
  auto guarded = makeAdd(checked.backend.get(), a.get(), a.get(), out.get());
  EXPECT_EQ(dynamic_cast<CPUValueGuardExecution*>(plain.get()), nullptr);
  ASSERT_NE(dynamic_cast<CPUValueGuardExecution*>(guarded.get()), nullptr);
  ASSERT_EQ(guarded->onResize({a.get(), a.get()}, {out.get()}), kNoError);
  EXPECT_EQ(guarded->onExecute({a.get(), a.get()}, {out.get()}), kNoError);
  a->host<float>()[2] = std::nanf("");
  // A marker value: if the operator ran in spite of the NaN, element 0 would be overwritten with a
  // sum.
  out->host<float>()[0] = 5.0f;
  EXPECT_EQ(guarded->onExecute({a.get(), a.get()}, {out.get()}), kInvalidValue);
  EXPECT_EQ(out->host<float>()[0], 5.0f);  // the operator did not run
  // 3e38 fits below the float maximum of about 3.4e38, but 6e38 does not. The input check lets
  // this through, so the error can come only from looking at the outputs after the run.
  a->host<float>()[2] = 3e38f;             // finite input, infinite sum
  EXPECT_EQ(guarded->onExecute({a.get(), a.get()}, {out.get()}), kInvalidValue);
}

// int8 inputs with a quantisation and a float output: the wrapper casts both inputs on every run;
// a second reader of the same tensor takes the cached temporary and casts nothing itself.
TEST(CpuBackend, CastWrapperDequantisesQuantisedInputs) {
  CpuFixture cpu(2);
  auto a = hostTensor({1, 4}, DataFormat_NCHW, kI8);
  auto b = hostTensor({1, 4}, DataFormat_NCHW, kI8);
  auto quant = std::make_shared<QuantAttr>();
  quant->scale = 0.5f;
  quant->zero = 1;
  TensorUtils::getDescription(a.get())->quantAttr = quant;
  TensorUtils::getDescription(b.get())->quantAttr = quant;
  // Two executions read a and one reads b. The counts are set before the resizes because they tell
  // how long a cast copy is still needed.
  TensorUtils::getDescription(a.get())->useCount = 2;
  TensorUtils::getDescription(b.get())->useCount = 1;
  for (int i = 0; i < 4; ++i) {
    // With scale 0.5 and zero point 1, the stored 1, 3, 5, 7 of a mean 0, 1, 2, 3, and the 0, -1,
    // -2, -3 of b mean -0.5, -1, -1.5, -2. For i = 3 the first sum is 3 - 2 = 1 and the second is
    // 3 + 3 = 6.
    a->host<int8_t>()[i] = int8_t(i * 2 + 1);
    b->host<int8_t>()[i] = int8_t(-i);
  }
  auto out = hostTensor({1, 4}, DataFormat_NCHW);
  auto out2 = hostTensor({1, 4}, DataFormat_NCHW);
  // Begins a new planning pass with an empty cast cache, so the sizes checked below count only the
  // copies made by these two operators.
  ASSERT_TRUE(cpu.backend->onClearBuffer());
  auto first = makeAdd(cpu.backend.get(), a.get(), b.get(), out.get());
  ASSERT_NE(dynamic_cast<CPUTypeAdapterExecution*>(first.get()), nullptr);
  EXPECT_EQ(a->getType(), kI8);  // the inputs keep their type
  ASSERT_EQ(first->onResize({a.get(), b.get()}, {out.get()}), kNoError);
  EXPECT_EQ(cpu.backend->castCache().size(), 2u);
  auto second = makeAdd(cpu.backend.get(), a.get(), a.get(), out2.get());
  ASSERT_EQ(second->onResize({a.get(), a.get()}, {out2.get()}), kNoError);
  // The second operator names a twice and finds the existing copy both times, so no entry is
  // added.
  EXPECT_EQ(cpu.backend->castCache().size(), 2u);
  // This order matters: the second operator reads the copy of a that the first one fills during
  // its run.
  ASSERT_EQ(first->onExecute({a.get(), b.get()}, {out.get()}), kNoError);
  ASSERT_EQ(second->onExecute({a.get(), a.get()}, {out2.get()}), kNoError);
  for (int i = 0; i < 4; ++i) {
    // These are small multiples of 0.5, which float holds exactly, so the results can be compared
    // without a tolerance.
    const float x = (i * 2 + 1 - 1) * 0.5f;
    const float y = (-i - 1) * 0.5f;
    EXPECT_EQ(out->host<float>()[i], x + y) << i;
    EXPECT_EQ(out2->host<float>()[i], x + x) << i;
  }
  // The operator cannot clone itself, so neither can its wrapper.
  std::unique_ptr<Execution> clone;
  EXPECT_FALSE(first->onClone(cpu.backend.get(), nullptr, &clone));
  EXPECT_EQ(clone, nullptr);
  // Cached copies live no longer than the planning pass: clearing the buffers empties the cache as
  // well.
  EXPECT_TRUE(cpu.backend->onClearBuffer());
  EXPECT_TRUE(cpu.backend->castCache().empty());
}

// A copy that several operators read goes back to the plan with the last of them, as a copy that
// one operator reads goes back with it. The plan needed two copies at once (the second reader's
// own copy took the chunk of the first's): after both readers, two tensors of their size take no
// more memory.
TEST(CpuBackend, ACastCopyReadBySeveralGoesBackToThePlanWithTheLast) {
  CpuFixture cpu(1);
  constexpr int kCount = 64;
  auto shared = hostTensor({1, kCount}, DataFormat_NCHW, kI8);
  auto b = hostTensor({1, kCount}, DataFormat_NCHW, kI8);
  auto c = hostTensor({1, kCount}, DataFormat_NCHW, kI8);
  auto quant = std::make_shared<QuantAttr>();
  // The zero point stays at its default, and the expected values at the end count on that being 0.
  quant->scale = 0.25f;
  for (Tensor* input : {shared.get(), b.get(), c.get()}) {
    TensorUtils::getDescription(input)->quantAttr = quant;
    for (int i = 0; i < kCount; ++i) input->host<int8_t>()[i] = int8_t(i - 20);
  }
  TensorUtils::getDescription(shared.get())->useCount = 2;
  TensorUtils::getDescription(b.get())->useCount = 1;
  TensorUtils::getDescription(c.get())->useCount = 1;
  auto out1 = hostTensor({1, kCount}, DataFormat_NCHW);
  auto out2 = hostTensor({1, kCount}, DataFormat_NCHW);
  ASSERT_TRUE(cpu.backend->onClearBuffer());
  // As a plan resizes: each step, then the reads it made are counted off.
  auto first = makeAdd(cpu.backend.get(), shared.get(), b.get(), out1.get());
  ASSERT_EQ(first->onResize({shared.get(), b.get()}, {out1.get()}), kNoError);
  // The count must fall between the two resizes. It is 2 while the first operator resizes, so the
  // shared copy stays; it is 1 during the second, which marks that operator as the last reader and
  // lets the copy go back.
  TensorUtils::getDescription(shared.get())->useCount -= 1;
  TensorUtils::getDescription(b.get())->useCount -= 1;
  auto second = makeAdd(cpu.backend.get(), shared.get(), c.get(), out2.get());
  ASSERT_EQ(second->onResize({shared.get(), c.get()}, {out2.get()}), kNoError);
  TensorUtils::getDescription(shared.get())->useCount -= 1;
  TensorUtils::getDescription(c.get())->useCount -= 1;

  // Taken once both operators have been planned, so it is the peak of the pass: the shared copy
  // and one private copy, each of 64 floats.
  const size_t planned = cpu.backend->getBufferAllocator()->totalSize();
  std::vector<std::unique_ptr<Tensor>> later;
  for (int i = 0; i < 2; ++i) {
    Tensor* tensor = later.emplace_back(std::make_unique<Tensor>(4, Tensor::kChannelFirst)).get();
    TensorUtils::copyShape(out1.get(), tensor, true);
    TensorUtils::setLinearLayout(tensor);
    ASSERT_TRUE(cpu.backend->onAcquireBuffer(tensor, MemoryKind::Dynamic));
  }
  // If either chunk were still held, one of the two acquisitions would have needed new memory and
  // the total would have grown.
  EXPECT_EQ(cpu.backend->getBufferAllocator()->totalSize(), planned);

  // The later tensors may now occupy the same chunks as the cast copies, but nothing writes to
  // them, so the runs still read what they cast themselves.
  ASSERT_EQ(first->onExecute({shared.get(), b.get()}, {out1.get()}), kNoError);
  ASSERT_EQ(second->onExecute({shared.get(), c.get()}, {out2.get()}), kNoError);
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(out1->host<float>()[i], 2 * (i - 20) * 0.25f) << i;
    EXPECT_EQ(out2->host<float>()[i], 2 * (i - 20) * 0.25f) << i;
  }
}

TEST(CpuBackend, RunTypeFollowsTheOperatorsParameters) {
  CpuFixture cpu(1);
  Convolution2DT withWeights;
  withWeights.weight = {1.0f};
  ReluParamT leaky;
  leaky.slope = 0.1f;
  ReluParamT nanSlope;
  nanSlope.slope = std::nanf("");
  const OpBuffer ops[] = {makeOp(OpType_Raster),
                          makeOp(OpType_Convolution),
                          makeOp(OpType_Convolution, withWeights),
                          makeOp(OpType_ConvolutionDepthwise),
                          makeOp(OpType_ReLU),
                          makeOp(OpType_ReLU, leaky),
                          makeOp(OpType_ReLU, nanSlope),
                          makeOp(OpType_BinaryOp)};
  // Matched to ops by position. A convolution stays int8 without float weights and turns to float
  // with even one; a ReLU stays int8 only when its slope is zero or not given, and a NaN slope
  // counts as non-zero.
  const bool quantised[] = {true, true, false, true, true, false, false, false};
  for (size_t i = 0; i < std::size(ops); ++i) {
    EXPECT_EQ(cpu.backend->getRunType(ops[i].get(), kI8, kF32), quantised[i] ? kI8 : kF32) << i;
  }
}

TEST(CpuBackend, MemoryKinds) {
  CpuFixture cpu(1);
  std::unique_ptr<Tensor> t(Tensor::createWithShape({16}, kF32));
  nexo::test::LogCapture log(rtc::LS_DEBUG);
  std::unique_ptr<Tensor> empty(Tensor::createWithShape({0}, kF32));
  EXPECT_FALSE(cpu.backend->onAcquireBuffer(empty.get(), MemoryKind::Dynamic));
  EXPECT_FALSE(cpu.backend->onAcquireBuffer(t.get(), static_cast<MemoryKind>(7)));
  EXPECT_EQ(log.Said("Tavro"), "Acquire buffer size = 0\nAlloc buffer error for cpu backend\n");
  // Nothing was acquired for this tensor, so there is nothing to release and the call says so.
  EXPECT_FALSE(cpu.backend->onReleaseBuffer(t.get(), MemoryKind::Dynamic));

  ASSERT_TRUE(cpu.backend->onAcquireBuffer(t.get(), MemoryKind::Dynamic));
  uint8_t* first = t->buffer.host;
  EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % 64, 0u);
  EXPECT_TRUE(cpu.backend->onReleaseBuffer(t.get(), MemoryKind::Dynamic));
  std::unique_ptr<Tensor> u(Tensor::createWithShape({16}, kF32));
  ASSERT_TRUE(cpu.backend->onAcquireBuffer(u.get(), MemoryKind::Dynamic));
  EXPECT_EQ(u->buffer.host, first);  // a released block goes to a later tensor of the pass

  std::unique_ptr<Tensor> separate(Tensor::createWithShape({16}, kF32));
  ASSERT_TRUE(cpu.backend->onAcquireBuffer(separate.get(), MemoryKind::DynamicSeparate));
  // The release succeeds but frees nothing for this pass. Since u still holds the first block, the
  // tensor acquired next could only land on this one if the release had given it back.
  EXPECT_TRUE(cpu.backend->onReleaseBuffer(separate.get(), MemoryKind::DynamicSeparate));
  std::unique_ptr<Tensor> later(Tensor::createWithShape({16}, kF32));
  ASSERT_TRUE(cpu.backend->onAcquireBuffer(later.get(), MemoryKind::Dynamic));
  EXPECT_NE(later->buffer.host, separate->buffer.host);  // still in use until onClearBuffer

  std::unique_ptr<Tensor> kept(Tensor::createWithShape({1024}, kF32));
  ASSERT_TRUE(cpu.backend->onAcquireBuffer(kept.get(), MemoryKind::Static));
  // 1024 floats are 4096 bytes, about 0.004 MB, so the figure has to keep its fraction to be above
  // zero.
  EXPECT_GT(cpu.runtime->onGetMemoryInMB(), 0.0f);
  EXPECT_TRUE(cpu.backend->onReleaseBuffer(kept.get(), MemoryKind::Static));
}

TEST(CpuBackend, CopiesAcrossLayoutsAndTypes) {
  CpuFixture cpu(1);
  auto src = hostTensor({1, 3, 2, 2}, DataFormat_NCHW);
  auto dst = hostTensor({1, 3, 2, 2}, DataFormat_NCHW);
  for (int i = 0; i < 12; ++i) src->host<float>()[i] = float(i) - 6.0f;
  EXPECT_EQ(cpu.backend->onCopyBuffer(src.get(), dst.get()), kNoError);
  EXPECT_EQ(std::memcmp(src->buffer.host, dst->buffer.host, 48), 0);

  // int8 NC4HW4 into float NCHW: dequantised in the packed layout, then unpacked.
  auto q = hostTensor({1, 3, 2, 2}, DataFormat_NC4HW4, kI8);
  auto quant = std::make_shared<QuantAttr>();
  quant->scale = 0.25f;
  TensorUtils::getDescription(q.get())->quantAttr = quant;
  for (int c = 0; c < 3; ++c) {
    // In the packed layout the four channel lanes of one position lie side by side. Channel 2 at
    // position 3 is element 3 * 4 + 2 = 14 and holds 11; unpacked it belongs at 2 * 4 + 3 = 11
    // with the value 2.75. Lane 3 is padding.
    for (int s = 0; s < 4; ++s) q->host<int8_t>()[s * 4 + c] = int8_t(c * 4 + s);
  }
  EXPECT_EQ(cpu.backend->onCopyBuffer(q.get(), dst.get()), kNoError);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(dst->host<float>()[i], i * 0.25f) << i;

  // A failed cast is reported, not taken for a copy.
  TensorUtils::getDescription(q.get())->quantAttr = nullptr;
  // Without quantisation attributes the int8 source cannot be turned into floats, so the copy must
  // fail rather than return kNoError.
  EXPECT_EQ(cpu.backend->onCopyBuffer(q.get(), dst.get()), kInvalidValue);
}

// A copy large enough to be cut over the threads gives what one thread's copy gives: a camera
// picture into the session's plain input, its packed form out to a plain one, and a size whose
// shares end inside a line.
TEST(CpuBackend, LargeCopiesOnFourThreadsMatchOneThread) {
  CpuFixture one(1);
  CpuFixture four(4);
  const struct {
    std::vector<int> shape;
    DataFormat from, to;
  } cases[] = {
      {{1, 3, 224, 224}, DataFormat_NCHW, DataFormat_NCHW},
      {{1, 3, 257, 131}, DataFormat_NCHW, DataFormat_NCHW},
      {{1, 6, 128, 96}, DataFormat_NC4HW4, DataFormat_NCHW},
      {{1, 5, 160, 90}, DataFormat_NCHW, DataFormat_NC4HW4},
  };
  for (const auto& c : cases) {
    auto src = hostTensor(c.shape, c.from);
    const size_t count = static_cast<size_t>(src->size()) / sizeof(float);
    // Values run from -510 to 510 and repeat every 1021 elements. That period is prime and longer
    // than any line here, so a share copied to the wrong line or offset shows up as a difference.
    for (size_t i = 0; i < count; ++i) src->host<float>()[i] = static_cast<float>(i % 1021) - 510.f;
    auto expected = hostTensor(c.shape, c.to);
    auto got = hostTensor(c.shape, c.to);
    // The one-thread copy serves as the reference; this test shows that both agree, while the
    // values themselves are checked on the small tensors of the previous test.
    ASSERT_EQ(one.backend->onCopyBuffer(src.get(), expected.get()), kNoError);
    ASSERT_EQ(four.backend->onCopyBuffer(src.get(), got.get()), kNoError);
    ASSERT_EQ(got->size(), expected->size());
    EXPECT_EQ(
        std::memcmp(got->buffer.host, expected->buffer.host, static_cast<size_t>(got->size())), 0)
        << c.shape[1] << "x" << c.shape[2] << "x" << c.shape[3];
  }
}

}  // namespace
}  // namespace Tavro::test
