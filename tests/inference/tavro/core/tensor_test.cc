/*
 * Checks how a tensor's shape, format and element type determine its size, strides and memory, and
 * who frees that memory. Most tests build a tensor, either through shaped() or through the create
 * functions, change its description directly, and read the result back through the public
 * accessors. The later tests cover the helpers that convert shapes between formats and that build,
 * measure and split regions. Host copies are tested with a small backend that only reports a
 * chosen result.
 */
#include "inference/tavro/core/tensor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "inference/tavro/core/backend.h"
#include "inference/tavro/core/tensor_utils.h"

namespace Tavro {
namespace {

std::unique_ptr<Tensor> shaped(std::vector<int> extents, DataFormat format,
                               ElementType type = ElementType::of<float>()) {
  // The format and extents are set before the linear layout, because the strides depend on both: 2
  // x 3 x 4 x 5 has an outer stride of 60 in plain order but 80 once its 3 channels are padded to
  // 4.
  auto tensor = std::make_unique<Tensor>(static_cast<int>(extents.size()));
  TensorUtils::getDescription(tensor.get())->format = format;
  for (size_t i = 0; i < extents.size(); ++i) tensor->setLength(static_cast<int>(i), extents[i]);
  tensor->buffer.type = type;
  TensorUtils::setLinearLayout(tensor.get());
  return tensor;
}

TEST(Tensor, SizeAndStridesCountPaddedChannelsOnlyInBlocksOfFour) {
  EXPECT_EQ(shaped({1, 3, 5, 7}, DataFormat_NC4HW4)->size(), 4 * 4 * 5 * 7);
  EXPECT_EQ(shaped({1, 3, 5, 7}, DataFormat_NCHW)->size(), 4 * 3 * 5 * 7);
  // With no extents the element count is the empty product, 1, so an int8 scalar takes one byte.
  EXPECT_EQ(shaped({}, DataFormat_NCHW, ElementType::of<int8_t>())->size(), 1);
  // 65536 * 65536 floats do not fit in an int; the size is reported as -1, the same answer as for
  // a negative extent.
  EXPECT_EQ(shaped({1 << 16, 1 << 16}, DataFormat_NCHW)->size(), -1);
  EXPECT_EQ(shaped({2, -1}, DataFormat_NCHW)->size(), -1);

  const auto packed = shaped({2, 3, 4, 5}, DataFormat_NC4HW4);
  EXPECT_EQ(packed->stride(0), 80);
  EXPECT_EQ(packed->stride(1), 20);
  EXPECT_EQ(packed->stride(2), 5);
  EXPECT_EQ(packed->stride(3), 1);
  EXPECT_EQ(packed->getDimensionType(), 1);
  EXPECT_EQ(shaped({1, 2, 2, 3}, DataFormat_NHWC)->getDimensionType(), 0);
}

TEST(Tensor, CopyShapeMovesTheChannelBetweenLayouts) {
  const struct {
    std::vector<int> extents;
    DataFormat from;
    Tensor::DimensionType to;
    std::vector<int> expected;
  } cases[] = {
      {{1, 224, 224, 3}, DataFormat_NHWC, Tensor::kChannelFirst, {1, 3, 224, 224}},
      {{1, 3, 224, 224}, DataFormat_NCHW, Tensor::kChannelLast, {1, 224, 224, 3}},
      {{2, 4, 5, 6, 3}, DataFormat_NHWC, Tensor::kChannelPacked4, {2, 3, 4, 5, 6}},
      {{2, 3, 4, 5, 6}, DataFormat_NC4HW4, Tensor::kChannelLast, {2, 4, 5, 6, 3}},
      {{1, 3, 8, 8}, DataFormat_NC4HW4, Tensor::kChannelFirst, {1, 3, 8, 8}},
      {{5, 7}, DataFormat_NHWC, Tensor::kChannelFirst, {5, 7}},
  };
  // The cases move the channel between second and last place. With rank 2 both places are the same
  // axis, so {5, 7} stays as it is. The false argument asks for the shape only, hence the null
  // host pointer.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.extents));
    const auto source = shaped(c.extents, c.from);
    Tensor copy(source.get(), c.to, false);
    EXPECT_EQ(copy.shape(), c.expected);
    EXPECT_EQ(copy.host<float>(), nullptr);
  }
  const auto matrix = shaped({5, 7}, DataFormat_NCHW);
  Tensor copy(matrix.get(), Tensor::kChannelFirst, false);
  EXPECT_EQ(copy.dimensions(), 2);
  // Lengths past the rank read as 1, so code that expects four dimensions can use a matrix while
  // its rank stays 2.
  EXPECT_EQ(copy.length(2), 1);
  EXPECT_EQ(copy.length(3), 1);
}

TEST(Tensor, CopyShapeOfAQuantisedTensorHoldsFloats) {
  const auto quantised = shaped({1, 4, 2, 2}, DataFormat_NCHW, ElementType::of<int8_t>());
  TensorUtils::getDescription(quantised.get())->quantAttr = std::make_shared<QuantAttr>();
  // Quantisation info makes the copy hold floats although the source is int8; the same shape
  // without it, below, stays int8. The true argument allocates, and the allocation has to follow
  // the new type: 16 elements need 64 bytes, not 16.
  Tensor copy(quantised.get(), Tensor::kChannelFirst, true);
  EXPECT_EQ(copy.getType(), ElementType::of<float>());
  ASSERT_NE(copy.host<float>(), nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(copy.host<float>()) % 64, 0u);
  EXPECT_EQ(TensorUtils::getDescription(&copy)->memoryType, MemoryHost);
  copy.host<float>()[15] = 1.0f;  // the whole size is writable

  const auto plain = shaped({1, 4, 2, 2}, DataFormat_NCHW, ElementType::of<int8_t>());
  EXPECT_EQ(Tensor(plain.get(), Tensor::kChannelFirst, false).getType(), ElementType::of<int8_t>());
}

TEST(Tensor, CreateUsesCallerMemoryWithoutOwningIt) {
  float data[6] = {1, 2, 3, 4, 5, 6};
  {
    // Memory passed in is marked as MemoryBackend, unlike the MemoryHost of a tensor that
    // allocates its own, and is left alone when the tensor is destroyed.
    std::unique_ptr<Tensor> view(Tensor::create<float>({2, 3}, data));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->host<float>(), data);
    EXPECT_EQ(TensorUtils::getDescription(view.get())->memoryType, MemoryBackend);
  }
  EXPECT_EQ(data[5], 6.0f);  // still ours; the address sanitizer would see a bad free

  std::unique_ptr<Tensor> owned(Tensor::create<int32_t>({2, 3}));
  ASSERT_NE(owned->host<int32_t>(), nullptr);
  EXPECT_EQ(owned->size(), 24);
  // Rank 7 is refused by both factories with a null result, so callers with shapes of unknown rank
  // must check the pointer.
  EXPECT_EQ(Tensor::create<float>({1, 1, 1, 1, 1, 1, 1}), nullptr);
  EXPECT_EQ(Tensor::createWithShape({1, 1, 1, 1, 1, 1, 1}, ElementType::of<float>()), nullptr);
}

TEST(Tensor, SetTypeFollowsTheDataTypeTable) {
  const struct {
    int dataType;
    ElementType type;
  } cases[] = {
      {DataType_FLOAT, {TypeFloat, 32, 1}},  {DataType_DOUBLE, {TypeFloat, 32, 1}},
      {DataType_INT64, {TypeInt, 32, 1}},    {DataType_BOOL, {TypeInt, 32, 1}},
      {DataType_QUINT8, {TypeUInt, 8, 1}},   {DataType_QINT16, {TypeInt, 16, 1}},
      {DataType_QINT8, {TypeInt, 8, 1}},     {DataType_HALF, {TypeFloat, 16, 1}},
      {DataType_QUINT16, {TypeUInt, 16, 1}}, {DataType_STRING, {TypeHandle, 64, 1}},
  };
  // Setting a type from the table narrows the wide ones: DOUBLE becomes a 32-bit float and INT64 a
  // 32-bit integer, so the buffer type does not tell which data type was set.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dataType);
    Tensor tensor(1);
    tensor.setType(c.dataType);
    EXPECT_EQ(tensor.getType(), c.type);
  }
  Tensor unchanged(1);
  unchanged.buffer.type = ElementType::of<int8_t>();
  // Codes without an element type leave the old type in place and report nothing.
  for (int code : {0, 8, 18, 19, -3}) unchanged.setType(code);
  EXPECT_EQ(unchanged.getType(), ElementType::of<int8_t>());

  // The two lookups disagree on strings: setType gives a 64-bit handle, while elementTypeOf gives
  // float. The reverse lookup keeps 64-bit widths, and answers DataType_INVALID for handles and
  // for elements whose last field is not 1.
  EXPECT_EQ(TensorUtils::elementTypeOf(DataType_STRING), ElementType::of<float>());
  EXPECT_EQ(TensorUtils::elementTypeOf(DataType_QINT32), ElementType::of<int32_t>());
  EXPECT_EQ(TensorUtils::dataTypeOf(ElementType::of<double>()), DataType_DOUBLE);
  EXPECT_EQ(TensorUtils::dataTypeOf(ElementType::of<uint16_t>()), DataType_UINT16);
  EXPECT_EQ(TensorUtils::dataTypeOf(ElementType::of<int64_t>()), DataType_INT64);
  EXPECT_EQ(TensorUtils::dataTypeOf(ElementType::of<void*>()), DataType_INVALID);
  EXPECT_EQ(TensorUtils::dataTypeOf({TypeFloat, 32, 4}), DataType_INVALID);
}

TEST(Tensor, HandleElementsAreFreedOnceAndNullsSkipped) {
  static int freed = 0;
  // The counter is static so that the lambda can reach it without a capture, and it therefore has
  // to be reset for tests repeated in one process.
  freed = 0;
  {
    std::unique_ptr<Tensor> strings(Tensor::create({3}, ElementType::of<void*>()));
    strings->setType(DataType_STRING);
    TensorUtils::getDescription(strings.get())->extra.handleFree = [](void* p) {
      ++freed;
      std::free(p);
    };
    auto** elements = strings->host<void*>();
    elements[0] = std::malloc(4);
    elements[1] = nullptr;
    elements[2] = std::malloc(4);
    // Frees the two non-null elements and sets their slots to null. Without that, the destructor
    // would free the same pointers again.
    TensorUtils::clearHandleData(strings.get());
    EXPECT_EQ(freed, 2);
    EXPECT_EQ(elements[0], nullptr);
    // Filled after the clear, so the destructor has exactly one element left to free, which takes
    // the count from 2 to 3.
    elements[1] = std::malloc(4);
  }
  EXPECT_EQ(freed, 3);
}

// A backend whose copies succeed or fail as told.
class CopyingBackend final : public Backend {
 public:
  explicit CopyingBackend(ErrorCode result) : Backend(0), mResult(result) {}
  std::unique_ptr<Execution> onCreate(const std::vector<Tensor*>&, const std::vector<Tensor*>&,
                                      const Op*) override {
    return nullptr;
  }
  bool onAcquireBuffer(Tensor*, MemoryKind) override { return false; }
  bool onReleaseBuffer(Tensor*, MemoryKind) override { return false; }
  bool onClearBuffer() override { return true; }
  // One answer serves both directions, as copying to and from the host both come through here. No
  // data is moved, so the tests can check only the reported result.
  ErrorCode onCopyBuffer(const Tensor*, Tensor*) const override { return mResult; }

 private:
  ErrorCode mResult;
};

TEST(Tensor, HostCopiesReportWhatTheBackendDid) {
  std::unique_ptr<Tensor> host(Tensor::create<float>({4}));
  std::unique_ptr<Tensor> device(Tensor::createWithShape({4}, ElementType::of<float>()));
  // The device tensor has no backend yet, and both copies then fail instead of crashing.
  EXPECT_FALSE(device->copyFromHostTensor(host.get()));
  EXPECT_FALSE(device->copyToHostTensor(host.get()));

  CopyingBackend good(kNoError);
  TensorUtils::getDescription(device.get())->backend = &good;
  EXPECT_TRUE(device->copyFromHostTensor(host.get()));
  EXPECT_TRUE(device->copyToHostTensor(host.get()));

  CopyingBackend failing(kInvalidValue);
  TensorUtils::getDescription(device.get())->backend = &failing;
  EXPECT_FALSE(device->copyFromHostTensor(host.get()));
  EXPECT_FALSE(device->copyToHostTensor(host.get()));
}

TEST(TensorUtils, ShapeAndFormatCopies) {
  const auto nchw = shaped({1, 3, 4, 5}, DataFormat_NCHW);
  Tensor nhwc(4);
  TensorUtils::copyShapeToFormat(nchw.get(), &nhwc, DataFormat_NHWC);
  EXPECT_EQ(nhwc.shape(), (std::vector<int>{1, 4, 5, 3}));
  EXPECT_EQ(nhwc.stride(0), 60);
  Tensor back(4);
  TensorUtils::copyShapeToFormat(&nhwc, &back, DataFormat_NC4HW4);
  EXPECT_EQ(back.shape(), (std::vector<int>{1, 3, 4, 5}));
  EXPECT_EQ(back.stride(0), 80);
  // Starts with the wrong rank on purpose: the copy takes its rank from the source.
  Tensor same(2);
  TensorUtils::copyShapeToFormat(nchw.get(), &same, DataFormat_NC4HW4);
  EXPECT_EQ(same.dimensions(), 4);

  Tensor plain(1);
  ASSERT_TRUE(TensorUtils::setShape(&plain, {2, 3, 4}));
  EXPECT_EQ(plain.stride(0), 12);
  // A refused shape must leave the earlier one intact, so the rank is still 3 afterwards.
  EXPECT_FALSE(TensorUtils::setShape(&plain, std::vector<int>(7, 1)));
  EXPECT_EQ(plain.dimensions(), 3);
  // Padding fills in the missing length as 1 but does not raise the rank.
  TensorUtils::padShapeToFourDims(&plain);
  EXPECT_EQ(plain.dimensions(), 3);
  EXPECT_EQ(plain.length(3), 1);

  // Without quantisation info the result is this default, not an empty vector.
  EXPECT_EQ(TensorUtils::getQuantInfo(&plain), (std::vector<float>{0, 0, -127, 127}));
  TensorUtils::getDescription(&plain)->quantAttr =
      std::make_shared<QuantAttr>(QuantAttr{0.5f, 3.0f, -100.0f, 100.0f});
  EXPECT_EQ(TensorUtils::getQuantInfo(&plain), (std::vector<float>{0.5f, 3, -100, 100}));
}

TEST(TensorUtils, FullRegionsAndCoverage) {
  const auto tensor = shaped({2, 3, 4}, DataFormat_NCHW);
  Region full;
  // A full region is one run over all 24 elements on the innermost axis, with 24 as the stride of
  // the outer axes.
  TensorUtils::makeFullRegion(&full, tensor.get());
  EXPECT_EQ(full.size[2], 24);
  EXPECT_EQ(full.src.stride[0], 24);
  EXPECT_EQ(full.dst.stride[1], 24);
  EXPECT_EQ(full.origin, tensor.get());

  auto v = shaped({2, 3, 4}, DataFormat_NCHW);
  // A tensor that is not virtual counts as full without looking at regions. Once virtual, it is
  // judged by them: 20 of 24 elements is not full, 24 is.
  EXPECT_TRUE(TensorUtils::regionIsFull(v.get()));
  TensorDescription* description = TensorUtils::getDescription(v.get());
  description->memoryType = MemoryVirtual;
  Region part = full;
  part.size[2] = 20;
  description->regions = {part};
  EXPECT_FALSE(TensorUtils::regionIsFull(v.get()));
  description->regions[0].size[2] = 24;
  EXPECT_TRUE(TensorUtils::regionIsFull(v.get()));
}

TEST(TensorUtils, ReshapeRegionKeepsBothInnermostSteps) {
  Region flat;
  flat.size[2] = 24;
  // The last two sizes come out swapped: asking for 2, 3, 4 gives a 2 x 4 x 3 box. The output
  // strides {12, 3, 1} still write the 24 elements in one contiguous run.
  ASSERT_TRUE(TensorUtils::reshapeRegion(flat, 2, 3, 4));
  EXPECT_EQ((std::vector<int>{flat.size[0], flat.size[1], flat.size[2]}),
            (std::vector<int>{2, 4, 3}));
  EXPECT_EQ((std::vector<int>{flat.dst.stride[0], flat.dst.stride[1], flat.dst.stride[2]}),
            (std::vector<int>{12, 3, 1}));

  // Every second element on both sides: the box must still write every second element.
  Region spaced;
  // Six elements two apart, split as 2, 3, 1, put the second half 3 * 2 = 6 further on. Strides
  // computed from the sizes alone would give 3 and close the gaps.
  spaced.size[2] = 6;
  spaced.src.stride[2] = 2;
  spaced.dst.stride[2] = 2;
  ASSERT_TRUE(TensorUtils::reshapeRegion(spaced, 2, 3, 1));
  EXPECT_EQ(spaced.src.stride[0], 6);
  EXPECT_EQ(spaced.dst.stride[0], 6);
  EXPECT_EQ(spaced.dst.stride[1], 6);

  // Asking again for the split the region already has succeeds, while another split is refused
  // even though its product is also 24.
  EXPECT_TRUE(TensorUtils::reshapeRegion(flat, 2, 3, 4));
  EXPECT_FALSE(TensorUtils::reshapeRegion(flat, 4, 3, 2));
}

}  // namespace
}  // namespace Tavro
