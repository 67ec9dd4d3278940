/*
 * Exercises the life cycle of matrix, image and tensor headers: creation derives strides, counts
 * and element sizes from shape and type, attaching swaps in a caller's buffer, and destroying
 * frees what the header owns. The owns_data flag links these steps, because it decides whether a
 * buffer goes with its header. Refused calls are checked by their result and, in places, by the
 * text they log and the fields they must leave alone. The device hook is process-wide state, so
 * the test that registers it clears it again.
 */
#include "inference/aai/toolkit/matrix.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "inference/aai/toolkit/memory.h"
#include "inference/aai/toolkit/tensor.h"
#include "support/log_capture.h"

namespace {

TEST(AaiMatrix, CreateFillsTheHeaderFromTheTypeTables) {
  // The stride is cols * channels * elem_size without padding: 3 columns of type 16 take 3 * 3 * 1
  // = 9 bytes, 2 columns of type 31 take 2 * 4 * 8 = 64. The kind follows the shape: 7 for a
  // single element, 5 for one row, 6 for one column and 4 otherwise, and a second plane makes even
  // a 1x1 matrix kind 4.
  const struct {
    int32_t rows, cols, planes;
    uint32_t type;
    uint32_t kind;
    uint64_t stride;
    int32_t elem_size, channels;
  } cases[] = {
      {1, 1, 1, 7, 7, 8, 8, 1},   {1, 5, 1, 6, 5, 20, 4, 1}, {5, 1, 1, 6, 6, 4, 4, 1},
      {1, 1, 2, 6, 4, 4, 4, 1},   {2, 3, 1, 16, 4, 9, 1, 3}, {3, 2, 1, 14, 4, 16, 4, 2},
      {2, 2, 1, 31, 4, 64, 8, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << "x" << c.cols << " type " << c.type);
    aai_matrix* m = aai_matrix_create(c.rows, c.cols, c.planes, c.type);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->kind, c.kind);
    EXPECT_EQ(m->stride, c.stride);
    EXPECT_EQ(m->elem_size, c.elem_size);
    EXPECT_EQ(m->channels, c.channels);
    EXPECT_EQ(m->format, AAI_FORMAT_NONE);
    EXPECT_EQ(m->owns_data, 1);
    // Only the header exists at this point: owns_data is already 1 while data is still null, so
    // release has to cope with that pair.
    EXPECT_EQ(m->data, nullptr);
    aai_matrix_release(&m);
  }
  nexo::test::LogCapture log(rtc::LS_DEBUG);
  EXPECT_EQ(aai_matrix_create(2, 3, 1, 32), nullptr);
  EXPECT_EQ(aai_matrix_create(0, 3, 1, 6), nullptr);
  EXPECT_NE(log.Said("aai").find("parameters error!"), std::string::npos);
}

TEST(AaiMatrix, AttachKeepsTheOldDataWhenTheBufferIsShort) {
  aai_matrix* m = aai_matrix_create_with_data(2, 3, 2, 6);
  ASSERT_NE(m, nullptr);
  uint8_t* owned = m->data;
  // 3 columns of 4 bytes give a 12-byte stride, and 2 rows in 2 planes make 48 bytes, so a length
  // of 47 must be refused.
  std::vector<uint8_t> buffer(2 * 12 * 2);
  nexo::test::LogCapture log(rtc::LS_DEBUG);
  EXPECT_EQ(aai_matrix_attach_data(m, buffer.data(), static_cast<int64_t>(buffer.size()) - 1), 256);
  EXPECT_NE(log.Said("aai").find("Data length is not enough!"), std::string::npos);
  EXPECT_EQ(m->data, owned);
  EXPECT_EQ(aai_matrix_attach_data(m, buffer.data(), static_cast<int64_t>(buffer.size())), 0);
  EXPECT_EQ(m->data, buffer.data());
  EXPECT_EQ(m->owns_data, 0);
  // Destroying frees only the header: the caller's buffer stays usable.
  EXPECT_EQ(aai_matrix_destroy(&m), 0);
  EXPECT_EQ(m, nullptr);
  buffer[0] = 1;
  // With the pointer already null, destroy reports 1 whereas release returns 0.
  EXPECT_EQ(aai_matrix_destroy(&m), 1);
  EXPECT_EQ(aai_matrix_release(&m), 0);
}

TEST(AaiImage, CreateLaysOutThePlanesOfEachFormat) {
  // The width 5 is rounded up to a stride of 8, so luma takes 8 * 2 = 16 bytes. Each chroma plane
  // has one row of 4 bytes, which puts U at 16, V at 20 and the end at 24.
  aai_matrix* i420 = aai_image_create(5, 2, AAI_FORMAT_I420);
  ASSERT_NE(i420, nullptr);
  EXPECT_EQ(i420->kind, AAI_MATRIX_KIND_IMAGE);
  EXPECT_EQ(i420->stride, 8u);
  EXPECT_EQ(i420->u_data - i420->data, 16);
  EXPECT_EQ(i420->v_data - i420->data, 20);
  EXPECT_EQ(i420->u_stride, 4u);
  EXPECT_EQ(i420->v_stride, 4u);
  std::fill(i420->data, i420->data + 24, uint8_t{7});  // the whole 24-byte buffer is there
  aai_matrix_release(&i420);

  aai_matrix* yuv444 = aai_image_create(4, 4, AAI_FORMAT_YUV444);
  ASSERT_NE(yuv444, nullptr);
  EXPECT_EQ(yuv444->stride, 4u);
  EXPECT_EQ(yuv444->u_data - yuv444->data, 16);
  EXPECT_EQ(yuv444->v_data - yuv444->data, 32);
  // Create leaves -1 here, while aai_image_init reports 3 channels for the same format.
  EXPECT_EQ(yuv444->channels, -1);
  aai_matrix_release(&yuv444);

  aai_matrix* packed = aai_image_create(6, 2, AAI_FORMAT_YUV420_A);
  ASSERT_NE(packed, nullptr);
  EXPECT_EQ(packed->stride, 8u);
  EXPECT_EQ(packed->u_data, nullptr);
  EXPECT_EQ(packed->u_stride, 0u);
  aai_matrix_release(&packed);

  aai_matrix* bgr = aai_image_create(3, 2, AAI_FORMAT_BGR);
  ASSERT_NE(bgr, nullptr);
  EXPECT_EQ(bgr->stride, 9u);
  EXPECT_EQ(bgr->type, 16u);
  aai_matrix_release(&bgr);

  EXPECT_EQ(aai_image_create(0, 2, 0), nullptr);
  EXPECT_EQ(aai_image_create(2, 2, 15), nullptr);
}

TEST(AaiImage, InitChecksSizesAndKeepsTheChannelTable) {
  aai_matrix image{};
  nexo::test::LogCapture log(rtc::LS_DEBUG);
  EXPECT_EQ(aai_image_init(&image, 3, 8, AAI_FORMAT_BGR), 1);
  EXPECT_NE(log.Said("aai").find("error params!"), std::string::npos);
  ASSERT_EQ(aai_image_init(&image, 4, 4, AAI_FORMAT_YUV444), 0);
  EXPECT_EQ(image.channels, 3);
  EXPECT_EQ(image.stride, 4u);
  EXPECT_EQ(image.owns_data, 0);
  // The record lives on the stack and owns nothing, so it can be initialised again for another
  // format without a release.
  ASSERT_EQ(aai_image_init(&image, 6, 4, AAI_FORMAT_I420), 0);
  EXPECT_EQ(image.stride, 8u);
  EXPECT_EQ(image.u_stride, 4u);
  EXPECT_EQ(image.kind, AAI_MATRIX_KIND_IMAGE);
  EXPECT_EQ(image.format, AAI_FORMAT_I420);
}

TEST(AaiTensor, FillsDimsStridesAndCounts) {
  // strides[0] is dims[0] times the element size, and each later stride multiplies by the next
  // dimension: {4, 3, 2} with 2-byte elements gives 8, then 24. The product over all dimensions,
  // 48, appears only in byte_len, so a one-dimensional tensor has no stride at all.
  const struct {
    std::vector<int32_t> dims;
    uint32_t type;
    std::vector<int32_t> strides;
    int64_t count;
    uint64_t bytes;
  } cases[] = {
      {{10}, 6, {0, 0, 0, 0}, 10, 40},
      {{4, 3, 2}, 3, {8, 24, 0, 0}, 24, 48},
      {{2, 3, 4, 5, 6}, 7, {16, 48, 192, 960}, 720, 5760},
      {{3}, 14, {0, 0, 0, 0}, 3, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    aai_tensor* t = aai_tensor_create(static_cast<int32_t>(c.dims.size()), c.dims.data(), c.type);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->tag, 16u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(t->strides[i], c.strides[i]);
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(t->dims[i], i < static_cast<int>(c.dims.size()) ? c.dims[i] : 0);
    }
    EXPECT_EQ(t->count, c.count);
    EXPECT_EQ(t->byte_len, c.bytes);
    EXPECT_EQ(t->owns_data, 1);
    EXPECT_NE(t->data, nullptr);
    EXPECT_EQ(aai_tensor_destroy(&t), 0);
    EXPECT_EQ(t, nullptr);
  }
}

TEST(AaiTensor, RejectsBadShapesAndCountsThatOverflow) {
  const int32_t good[] = {4, 4};
  const int32_t zero[] = {4, 0};
  const int32_t six[] = {1, 1, 1, 1, 1, 1};
  // 65536 x 65536 wraps a 32-bit count to 0.
  const int32_t huge[] = {65536, 65536};
  // 46341 squared is 2147488281, just above the signed 32-bit maximum 2147483647, though it would
  // fit an unsigned count.
  const int32_t wide[] = {46341, 46341};
  EXPECT_EQ(aai_tensor_create_header(2, good, 32), nullptr);
  EXPECT_EQ(aai_tensor_create_header(2, zero, 6), nullptr);
  EXPECT_EQ(aai_tensor_create_header(6, six, 6), nullptr);
  EXPECT_EQ(aai_tensor_create_header(0, good, 6), nullptr);
  EXPECT_EQ(aai_tensor_create_header(2, nullptr, 6), nullptr);
  EXPECT_EQ(aai_tensor_create_header(2, huge, 0), nullptr);
  EXPECT_EQ(aai_tensor_create_header(2, wide, 6), nullptr);
  aai_tensor record{};
  record.type = 99;
  EXPECT_EQ(aai_tensor_init(&record, 2, good, 0), 1);
  // Type 14 is refused by init but accepted by aai_tensor_create_header below.
  EXPECT_EQ(aai_tensor_init(&record, 2, good, 14), 1);
  EXPECT_EQ(aai_tensor_init(&record, 2, huge, 6), 1);
  EXPECT_EQ(record.type, 99u);  // nothing written on rejection
  aai_tensor* header = aai_tensor_create_header(2, good, 14);
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header->elem_size, 4);
  aai_tensor_destroy(&header);
}

TEST(AaiTensor, AttachFreesOnlyOwnedBuffersAndKeepsShortOnes) {
  const int32_t dims[] = {2, 3};
  aai_tensor* t = aai_tensor_create(2, dims, 6);
  ASSERT_NE(t, nullptr);
  std::vector<float> first(6), second(6);
  nexo::test::LogCapture log(rtc::LS_DEBUG);
  EXPECT_EQ(aai_tensor_attach_data(t, first.data(), 23), 256);
  EXPECT_NE(log.Said("aai").find("Data length is not enough!"), std::string::npos);
  EXPECT_EQ(t->owns_data, 1);
  EXPECT_EQ(aai_tensor_attach_data(t, first.data(), 24), 0);  // frees the owned buffer
  // The first vector is only borrowed by now, so this attach must replace it without freeing it.
  // The length is a minimum: 100 passes where 24 is needed.
  EXPECT_EQ(aai_tensor_attach_data(t, second.data(), 100), 0);
  EXPECT_EQ(t->data, second.data());
  EXPECT_EQ(t->owns_data, 0);
  EXPECT_EQ(aai_tensor_set_layout(t, AAI_LAYOUT_BLOCKED), 0);
  // The clone takes over shape and layout but gets a buffer of its own, even though the source
  // borrows one.
  aai_tensor* clone = aai_tensor_clone_shape(t);
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(clone->layout, AAI_LAYOUT_BLOCKED);
  EXPECT_EQ(clone->owns_data, 1);
  EXPECT_EQ(clone->byte_len, 24u);
  aai_tensor_destroy(&clone);
  aai_tensor_destroy(&t);
  EXPECT_EQ(aai_tensor_clone_shape(nullptr), nullptr);
  EXPECT_EQ(aai_tensor_set_layout(nullptr, 0), 1);
  log.Clear();
  EXPECT_EQ(aai_tensor_destroy(&t), 1);
  EXPECT_NE(log.Said("aai").find("Your input params are wrong!"), std::string::npos);
}

int g_released = 0;
int ReleaseBuffer(aai_tensor* t) {
  // Counts only a tensor that carries a device buffer; clearing the field afterwards keeps a
  // repeated call from counting it twice.
  if (t->gpu_buffer) ++g_released;
  t->gpu_buffer = nullptr;
  return 0;
}

TEST(AaiTensor, DestroyHandsTheDeviceBufferToTheRegisteredHook) {
  static const aai_tensor_gpu_hooks hooks{ReleaseBuffer};
  const int32_t dims[] = {4};
  aai_tensor* without_hook = aai_tensor_create_header(1, dims, 6);
  EXPECT_EQ(aai_tensor_destroy(&without_hook), 0);

  aai_tensor_set_gpu_hooks(&hooks);
  aai_tensor* t = aai_tensor_create_header(1, dims, 6);
  int device = 0;
  // A local variable serves as the buffer, so destroy must pass it to the hook and not free it
  // itself.
  t->gpu_buffer = &device;
  g_released = 0;
  EXPECT_EQ(aai_tensor_destroy(&t), 0);
  EXPECT_EQ(g_released, 1);
  aai_tensor_set_gpu_hooks(nullptr);
}

}  // namespace
