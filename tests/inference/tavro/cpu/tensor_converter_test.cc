/*
 * Numbers are written into tensors by logical position, converted between plain, channel-last and
 * packed layouts, and read back by the same position rule, so a misplaced element shows as a wrong
 * number. Casts are then checked two ways: through an execution the CPU backend creates for a Cast
 * op, and through direct calls of the static cast function, which take quantisation from the
 * tensors. Refusals are part of the contract, so error codes, and in several cases the exact log
 * text, are compared too. The conversions depend on the kernel tables being published first, which
 * a file-level constant does before any test body runs.
 */
#include <cmath>
#include <cstring>
#include <vector>

#include "inference/tavro/backend/cpu/cpu_tensor_converter.h"
#include "inference/tavro/cpu/cpu_test_support.h"
#include "support/log_capture.h"

namespace Tavro::test {
namespace {

// The converters read the kernel tables, which the engine's registration publishes; each test
// here may run alone in its process.
const bool kTablesPublished = (registerCPURuntimeCreator(), true);

constexpr ElementType kF32{TypeFloat, 32, 1};
constexpr ElementType kI32{TypeInt, 32, 1};
constexpr ElementType kI8{TypeInt, 8, 1};
constexpr ElementType kU8{TypeUInt, 8, 1};

// Numbers the elements from 1 in batch, channel, pixel order whatever the layout, so two tensors
// filled this way agree logically though their memory differs. With C = 3 and S = 15, the element
// n = 1, c = 2, s = 3 gets (1 * 3 + 2) * 15 + 3 + 1 = 79. T must have the tensor's element width,
// or positions would land at wrong bytes. Spare lanes of a packed tensor are not written here.
template <typename T>
void fillLogical(Tensor* t, DataFormat format, int N, int C, int S) {
  for (int n = 0; n < N; ++n) {
    for (int c = 0; c < C; ++c) {
      for (int s = 0; s < S; ++s) {
        t->host<T>()[positionIn(format, n, c, s, N, C, S)] =
            static_cast<T>((n * C + c) * S + s + 1);
      }
    }
  }
}

// Every pair of the three layouts, for 4-, 2- and 1-byte elements, split over 1 and 3 callers;
// packed results keep zero spare lanes.
TEST(CpuTensorConverter, ConvertsEveryLayoutPair) {
  const DataFormat formats[] = {DataFormat_NCHW, DataFormat_NHWC, DataFormat_NC4HW4};
  const ElementType types[] = {kF32, ElementType{TypeInt, 16, 1}, kI8};
  for (const ElementType type : types) {
    for (const int N : {1, 2, 3}) {
      // Packed blocks hold four channels: 3 leaves one spare lane, 4 fills a block exactly, and 9
      // takes three blocks with three lanes spare.
      for (const int C : {3, 4, 9}) {
        for (const auto& [H, W] : {std::pair{1, 1}, std::pair{3, 5}}) {
          const int S = H * W;
          for (const DataFormat from : formats) {
            for (const DataFormat to : formats) {
              for (const int callers : {1, 3}) {
                SCOPED_TRACE(testing::Message()
                             << "bits " << int(type.bits) << " N " << N << " C " << C << " S " << S
                             << " " << from << " -> " << to << " callers " << callers);
                // Only the channel-last layout changes the order of the dimensions; a packed
                // tensor is described by the same N, C, H, W as a plain one.
                auto shape = [&](DataFormat f) {
                  return f == DataFormat_NHWC ? std::vector<int>{N, H, W, C}
                                              : std::vector<int>{N, C, H, W};
                };
                auto src = hostTensor(shape(from), from, type);
                auto dst = hostTensor(shape(to), to, type);
                // A nonzero pattern is laid down first, so a spare lane the converter forgets to
                // clear reads as nonzero instead of passing by luck.
                std::memset(dst->buffer.host, 0x5a, static_cast<size_t>(dst->size()));
                if (type.bits == 32) fillLogical<int32_t>(src.get(), from, N, C, S);
                if (type.bits == 16) fillLogical<int16_t>(src.get(), from, N, C, S);
                if (type.bits == 8) fillLogical<int8_t>(src.get(), from, N, C, S);
                for (int k = 0; k < callers; ++k) {
                  // The callers take their turns one after another on this thread. The result is
                  // read after the last one, since with three callers a single share need not
                  // cover the tensor.
                  ASSERT_EQ(CPUTensorConverter::convert(src.get(), dst.get(), nullptr, k, callers),
                            kNoError);
                }
                auto read = [&](size_t p) -> int64_t {
                  if (type.bits == 32) return dst->host<int32_t>()[p];
                  if (type.bits == 16) return dst->host<int16_t>()[p];
                  return dst->host<int8_t>()[p];
                };
                for (int n = 0; n < N; ++n) {
                  // For packed results the loop runs on through the spare lanes: C = 9 rounds up
                  // to (9 + 3) / 4 * 4 = 12, so channels 9 to 11 must read zero. The other layouts
                  // stop at C, as they have no such lanes.
                  for (int c = 0; c < (to == DataFormat_NC4HW4 ? (C + 3) / 4 * 4 : C); ++c) {
                    for (int s = 0; s < S; ++s) {
                      // One-byte elements wrap, so the expected number is wrapped the same way.
                      // The largest case, N = 3, C = 9, S = 15, ends at 405, which is stored as
                      // 405 - 512 = -107.
                      const int64_t expected =
                          c < C ? static_cast<int8_t>(type.bits == 8 ? (n * C + c) * S + s + 1 : 0)
                                : 0;
                      const int64_t full = c < C ? (n * C + c) * S + s + 1 : 0;
                      ASSERT_EQ(read(positionIn(to, n, c, s, N, C, S)),
                                type.bits == 8 ? expected : full)
                          << n << " " << c << " " << s;
                    }
                  }
                }
              }
            }
          }
        }
      }
    }
  }
}

// A plain copy shared by callers: every share count, each caller its run, copies every byte once
// and none past the end, whether the length ends on a line or not.
TEST(CpuTensorConverter, SharedPlainCopiesCoverEveryByte) {
  // 15, 16 and 17 floats are 60, 64 and 68 bytes, just under, at and just over 64. One element
  // among seven shares means some callers have nothing to copy and must still succeed.
  for (const int elements : {1, 15, 16, 17, 1000, 4099}) {
    auto a = hostTensor({1, elements}, DataFormat_NCHW);
    for (int i = 0; i < elements; ++i) a->host<float>()[i] = float(i) + 0.5f;
    for (const int shares : {1, 2, 3, 4, 7}) {
      // The extra last float is a guard against writing past the end. The copied values start at
      // 0.5, so a -1 left anywhere before it marks a float that no caller copied.
      std::vector<float> out(static_cast<size_t>(elements) + 1, -1.0f);
      for (int k = 0; k < shares; ++k) {
        ASSERT_EQ(CPUTensorConverter::convertLayout(
                      a->buffer.host, reinterpret_cast<uint8_t*>(out.data()), DataFormat_NCHW,
                      DataFormat_NCHW, 1, 1, elements, 4, nullptr, k, shares),
                  kNoError);
      }
      for (int i = 0; i < elements; ++i)
        ASSERT_EQ(out[i], float(i) + 0.5f) << elements << "/" << shares;
      EXPECT_EQ(out[elements], -1.0f) << elements << "/" << shares;
    }
  }
}

TEST(CpuTensorConverter, SplitShapeAndPlainCopies) {
  auto nhwc = hostTensor({2, 3, 5, 7}, DataFormat_NHWC);
  // The result is batch, pixels, channels, read by the format passed in and not by the tensor's
  // own. For {2, 3, 5, 7}, channel-last gives 3 * 5 = 15 pixels of 7 channels, and channel-first
  // gives 5 * 7 = 35 pixels of 3.
  EXPECT_EQ(CPUTensorConverter::splitShape(nhwc.get(), DataFormat_NHWC), std::make_tuple(2, 15, 7));
  EXPECT_EQ(CPUTensorConverter::splitShape(nhwc.get(), DataFormat_NCHW), std::make_tuple(2, 35, 3));
  // One dimension is copied byte for byte whatever the formats.
  auto a = hostTensor({6}, DataFormat_NCHW);
  auto b = hostTensor({6}, DataFormat_NC4HW4);
  for (int i = 0; i < 6; ++i) a->host<float>()[i] = float(i);
  ASSERT_EQ(CPUTensorConverter::convert(a.get(), b.get(), nullptr), kNoError);
  EXPECT_EQ(std::memcmp(a->buffer.host, b->buffer.host, 24), 0);
  // An unknown format is refused with 5; an element width without kernels with 2.
  auto unknown = hostTensor({1, 3, 2, 2}, DataFormat_NCHW);
  TensorUtils::getDescription(unknown.get())->format = DataFormat_UNKNOWN;
  auto packed = hostTensor({1, 3, 2, 2}, DataFormat_NC4HW4);
  nexo::test::LogCapture log(rtc::LS_DEBUG);
  EXPECT_EQ(CPUTensorConverter::convert(unknown.get(), packed.get(), nullptr), kInvalidValue);
  EXPECT_EQ(CPUTensorConverter::convertLayout(a->buffer.host, b->buffer.host, DataFormat_NCHW,
                                              DataFormat_NC4HW4, 1, 1, 6, 8, nullptr, 0, 1),
            kNotSupported);
  EXPECT_EQ(log.Said("Tavro"), "unknown data format!\nsrc: UNKNOWN, dst: NC4HW4\n");
}

// Returns null when the backend has no cast for the pair, so callers check before executing. The
// op buffer is local and gone on return, so the execution must take what it needs from it while
// being created.
std::unique_ptr<Execution> makeCast(CpuFixture& cpu, int destination, Tensor* in, Tensor* out) {
  CastParamT param;
  param.extraInt0 = 1;
  param.dstType = static_cast<DataType>(destination);
  const OpBuffer op = makeOp(OpType_Cast, param);
  return cpu.backend->onCreate({in}, {out}, op.get());
}

TEST(CpuCast, VariantsByDestinationAndInput) {
  CpuFixture cpu(1);
  {
    auto in = hostTensor({4}, DataFormat_NCHW);
    auto out = hostTensor({4}, DataFormat_NCHW, kI32);
    const float values[4] = {0.0f, -0.0f, 2.5f, std::nanf("")};
    std::memcpy(in->buffer.host, values, sizeof(values));
    auto cast = makeCast(cpu, DataType_BOOL, in.get(), out.get());
    ASSERT_NE(cast, nullptr);
    ASSERT_EQ(cast->onExecute({in.get()}, {out.get()}), kNoError);
    // Minus zero becomes 1 although it equals 0.0f, which is what testing the bits gives and a
    // float comparison would not. NaN counts as true as well.
    const int32_t expected[4] = {0, 1, 1, 1};
    EXPECT_EQ(std::memcmp(out->buffer.host, expected, sizeof(expected)), 0);
  }
  {
    auto in = hostTensor({4}, DataFormat_NCHW);
    auto out = hostTensor({4}, DataFormat_NCHW, kI8);
    const float values[4] = {-1.7f, 300.0f, std::nanf(""), 1e20f};
    std::memcpy(in->buffer.host, values, sizeof(values));
    auto cast = makeCast(cpu, DataType_INT8, in.get(), out.get());
    ASSERT_NE(cast, nullptr);
    ASSERT_EQ(cast->onExecute({in.get()}, {out.get()}), kNoError);
    // Fractions are cut toward zero, so -1.7 gives -1 and not -2.
    EXPECT_EQ(out->host<int8_t>()[0], -1);
    // Out-of-range values keep their low byte instead of saturating: 300 - 256 = 44, not 127.
    EXPECT_EQ(out->host<int8_t>()[1], 44);
    EXPECT_EQ(out->host<int8_t>()[2], 0);  // NaN gives 0, not an undefined conversion
  }
  {
    auto in = hostTensor({3}, DataFormat_NCHW, kI8);
    auto out = hostTensor({3}, DataFormat_NCHW, kI32);
    in->host<int8_t>()[0] = -128;
    in->host<int8_t>()[1] = 5;
    // A 64-bit destination type is stored in 32-bit elements here. The input -128 checks sign
    // extension, since widening the raw byte without it would give 128.
    auto cast = makeCast(cpu, DataType_INT64, in.get(), out.get());
    ASSERT_NE(cast, nullptr);
    ASSERT_EQ(cast->onExecute({in.get()}, {out.get()}), kNoError);
    EXPECT_EQ(out->host<int32_t>()[0], -128);
    EXPECT_EQ(out->host<int32_t>()[1], 5);
  }
  {
    auto in = hostTensor({3}, DataFormat_NCHW, kI8);
    auto out = hostTensor({3}, DataFormat_NCHW, kU8);
    nexo::test::LogCapture log(rtc::LS_DEBUG);
    // An unsupported pair is refused at creation, so there is never an execution to run.
    EXPECT_EQ(makeCast(cpu, DataType_UINT8, in.get(), out.get()), nullptr);
    EXPECT_EQ(log.Said("Tavro"), "Don't support cast form 1 to 4\n");
  }
  {
    // Equal types copy, refusing tensors of different byte sizes.
    auto in = hostTensor({3}, DataFormat_NCHW);
    auto out = hostTensor({4}, DataFormat_NCHW);
    auto cast = makeCast(cpu, DataType_FLOAT, in.get(), out.get());
    ASSERT_NE(cast, nullptr);
    // Creation succeeds because the types agree; the 12 against 16 bytes are noticed when the cast
    // runs.
    EXPECT_EQ(cast->onExecute({in.get()}, {out.get()}), kSizeMismatch);
  }
}

TEST(CpuCast, QuantisesThroughTheSourceQuantisation) {
  CpuFixture cpu(1);
  auto src = hostTensor({6}, DataFormat_NCHW);
  auto dst = hostTensor({6}, DataFormat_NCHW, kI8);
  auto back = hostTensor({6}, DataFormat_NCHW);
  for (int i = 0; i < 6; ++i) src->host<float>()[i] = float(i);
  nexo::test::LogCapture log(rtc::LS_DEBUG);
  // Float to int8 needs a scale, and neither tensor carries one yet. The same call succeeds once
  // the attribute is attached below.
  EXPECT_EQ(CPUCast::cast(src.get(), dst.get(), cpu.backend.get()), kInvalidValue);
  EXPECT_EQ(log.Said("Tavro"), "No quant info for Cast\n");
  auto quant = std::make_shared<QuantAttr>();
  quant->scale = 0.5f;
  TensorUtils::getDescription(src.get())->quantAttr = quant;
  // The destination needs the attribute too, because it becomes the source on the way back to
  // float.
  TensorUtils::getDescription(dst.get())->quantAttr = quant;
  ASSERT_EQ(CPUCast::cast(src.get(), dst.get(), cpu.backend.get()), kNoError);
  // Quantising divides by the scale, so 3 becomes 3 / 0.5 = 6, and the return multiplies, 6 * 0.5
  // = 3. A power-of-two scale and small whole numbers make the round trip exact.
  const int8_t expected[6] = {0, 2, 4, 6, 8, 10};
  EXPECT_EQ(std::memcmp(dst->buffer.host, expected, 6), 0);
  ASSERT_EQ(CPUCast::cast(dst.get(), back.get(), cpu.backend.get()), kNoError);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(back->host<float>()[i], float(i));
  auto i32 = hostTensor({6}, DataFormat_NCHW, kI32);
  // Quantisation on the source does not help here: this direct call has no path from float to
  // 32-bit integers.
  EXPECT_EQ(CPUCast::cast(src.get(), i32.get(), cpu.backend.get()), kNotSupported);
}

}  // namespace
}  // namespace Tavro::test
