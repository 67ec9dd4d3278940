/*
 * Creates, fills and releases matrix headers, with images built as matrices whose stride, kind and
 * plane pointers are adjusted afterwards. Creation and initialisation share one routine that
 * derives the layout from shape and type code; they differ in who owns the header. Buffer sizes
 * come from the stride in the header at that moment, so the order of allocation and stride changes
 * matters. The owns_data flag decides whether a release also frees the pixels.
 */
#include "inference/aai/toolkit/matrix.h"

#include "inference/aai/toolkit/memory.h"
#include "inference/aai/toolkit/status.h"

namespace {

constexpr const char* kCorePath = "src/matrix/aai_matrix_core.c";
constexpr const char* kImagePath = "src/image/aai_bmp_codec.c";

// Bytes of one channel value, indexed by the low three bits of a type code.
constexpr uint8_t kKindSize[8] = {1, 1, 2, 2, 4, 4, 4, 8};

// More than one plane gives a plain matrix even at 1 x 1. The scalar test must precede the vector
// tests, which would otherwise claim a 1 x 1 shape.
uint32_t KindOfShape(int32_t rows, int32_t cols, int32_t planes) {
  if (planes != 1) return AAI_MATRIX_KIND_MATRIX;
  if (rows == 1 && cols == 1) return AAI_MATRIX_KIND_SCALAR;
  if (rows == 1) return AAI_MATRIX_KIND_ROW_VECTOR;
  if (cols == 1) return AAI_MATRIX_KIND_COLUMN_VECTOR;
  return AAI_MATRIX_KIND_MATRIX;
}

// The type bound also protects the 32-entry table lookups that follow in FillHeader.
bool ValidShape(int32_t rows, int32_t cols, int32_t planes, uint32_t type) {
  return rows > 0 && cols > 0 && planes > 0 && type < AAI_TYPE_CODE_COUNT;
}

// Sets data to null without freeing it, so the header must not still own a buffer. Ownership is
// left to the caller. Rows are packed without padding: 5 columns of type 16 (three 8-bit channels)
// give a stride of 15.
void FillHeader(aai_matrix* m, int32_t rows, int32_t cols, int32_t planes, uint32_t type) {
  m->type = type;
  m->elem_size = kKindSize[type & 7];
  m->channels = aai_type_channels[type];
  m->stride = static_cast<uint64_t>(aai_type_pixel_size[type]) * static_cast<uint64_t>(cols);
  m->u_stride = 0;
  m->v_stride = 0;
  m->reserved = 1;
  m->rows = rows;
  m->cols = cols;
  m->planes = planes;
  m->kind = KindOfShape(rows, cols, planes);
  m->data = nullptr;
  m->format = AAI_FORMAT_NONE;
}

// rows * stride * planes, or -1 when it does not fit a signed 64-bit length.
int64_t BufferLength(const aai_matrix* m) {
  int64_t length = 0;
  // The range test comes before the casts because a stride above INT64_MAX would turn negative and
  // slip past the overflow checks.
  if (m->stride > static_cast<uint64_t>(INT64_MAX) ||
      __builtin_mul_overflow(static_cast<int64_t>(m->rows), static_cast<int64_t>(m->stride),
                             &length) ||
      __builtin_mul_overflow(length, static_cast<int64_t>(m->planes), &length)) {
    return -1;
  }
  return length;
}

// Rounds up to a multiple of 4, so 5 becomes 8 and 8 stays 8. Half of the result is then a whole,
// even chroma stride.
uint64_t AlignedWidth(int32_t width) { return (static_cast<uint64_t>(width) + 3) & ~3ull; }

}  // namespace

extern "C" {

// Each entry is the element size times the channel count. Code 22 is kind 6 (f32) with three
// channels, hence 12 bytes.
const uint8_t aai_type_pixel_size[AAI_TYPE_CODE_COUNT] = {
    1, 1, 2, 2, 4,  4,  4,  8,  2, 2, 4, 4, 8,  8,  8,  16,
    3, 3, 6, 6, 12, 12, 12, 24, 4, 4, 8, 8, 16, 16, 16, 32,
};

const uint8_t aai_type_channels[AAI_TYPE_CODE_COUNT] = {
    1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4,
};

// Indexed by colour format. Entry 14 is 18 = 2 + 8 * 2, three channels of unsigned 16-bit values.
const uint8_t aai_format_type_code[AAI_FORMAT_COUNT] = {16, 16, 0,  24, 24, 16, 16, 8,
                                                        17, 16, 16, 16, 16, 16, 18};

aai_matrix* aai_matrix_create(int32_t rows, int32_t cols, int32_t planes, uint32_t type) {
  if (!ValidShape(rows, cols, planes, type)) {
    AAI_REPORT("parameters error!", kCorePath);
    return nullptr;
  }
  auto* m = static_cast<aai_matrix*>(aai_malloc(sizeof(aai_matrix)));
  if (!m) {
    AAI_REPORT("memory error!", kCorePath);
    return nullptr;
  }
  FillHeader(m, rows, cols, planes, type);
  // aai_malloc does not clear memory, so the plane pointers must be set here. An owned but null
  // data pointer is valid: release skips it.
  m->u_data = nullptr;
  m->v_data = nullptr;
  m->owns_data = 1;
  return m;
}

aai_matrix* aai_matrix_create_with_data(int32_t rows, int32_t cols, int32_t planes, uint32_t type) {
  aai_matrix* m = aai_matrix_create(rows, cols, planes, type);
  if (!m) return nullptr;
  const int64_t length = BufferLength(m);
  // A length that overflowed arrives as -1 and takes the same path as a failed allocation.
  m->data = length > 0 ? static_cast<uint8_t*>(aai_malloc(length)) : nullptr;
  if (!m->data) {
    AAI_REPORT_CODE(AAI_CODE_MEMORY, kCorePath);
    aai_free(m);
    return nullptr;
  }
  return m;
}

int aai_matrix_init(aai_matrix* matrix, int32_t rows, int32_t cols, int32_t planes, uint32_t type) {
  if (!matrix || !ValidShape(rows, cols, planes, type)) {
    AAI_REPORT("parameters error!", kCorePath);
    return AAI_RET_ERR_PARA;
  }
  FillHeader(matrix, rows, cols, planes, type);
  matrix->owns_data = 0;
  return AAI_RET_OK;
}

int aai_matrix_attach_data(aai_matrix* matrix, void* data, int64_t length) {
  if (!matrix || !data) {
    AAI_REPORT_CODE(AAI_CODE_PARA, kCorePath);
    return AAI_RET_ERR_PARA;
  }
  const int64_t needed = BufferLength(matrix);
  if (needed < 0 || length < needed) {
    AAI_REPORT_CODE(AAI_CODE_LENGTH, kCorePath);
    return AAI_RET_ERR_LENGTH;
  }
  // Freed only after every check has passed, so a rejected call keeps the old buffer. The new one
  // stays the caller's to free, as owns_data becomes 0.
  if (matrix->data && matrix->owns_data) aai_free(matrix->data);
  matrix->data = static_cast<uint8_t*>(data);
  matrix->owns_data = 0;
  return AAI_RET_OK;
}

// Frees the header too, so it must come from a create function, not from the caller's own storage.
// Clearing the caller's pointer makes a second release a harmless no-op.
int aai_matrix_release(aai_matrix** matrix) {
  if (!matrix || !*matrix) return AAI_RET_OK;
  aai_matrix* m = *matrix;
  if (m->owns_data && m->data) aai_free(m->data);
  aai_free(m);
  *matrix = nullptr;
  return AAI_RET_OK;
}

int aai_matrix_destroy(aai_matrix** matrix) {
  if (!matrix || !*matrix) {
    AAI_REPORT("parameters error!", kCorePath);
    return AAI_RET_ERR_PARA;
  }
  return aai_matrix_release(matrix);
}

aai_matrix* aai_image_create(int32_t width, int32_t height, int32_t format) {
  if (width <= 0 || height <= 0 || format < 0 || format >= AAI_FORMAT_COUNT) {
    AAI_REPORT_CODE(AAI_CODE_PARA, kImagePath);
    return nullptr;
  }
  const uint32_t type = aai_format_type_code[format];
  aai_matrix* image = nullptr;
  if (format == AAI_FORMAT_I420 || format == AAI_FORMAT_YUV420_A || format == AAI_FORMAT_YUV420_B) {
    // The header is made without data because its packed stride counts three bytes a pixel, while
    // 4:2:0 needs one and a half. For 6 x 4 pixels the aligned width is 8 and luma 32, so the
    // buffer has 48 bytes, with U at offset 32 and V at 40.
    image = aai_matrix_create(height, width, 1, type);
    if (!image) return nullptr;
    const uint64_t aligned = AlignedWidth(width);
    const uint64_t luma = aligned * static_cast<uint64_t>(height);
    image->data = static_cast<uint8_t*>(aai_malloc(static_cast<int64_t>(luma * 3 / 2)));
    if (!image->data) {
      AAI_REPORT_CODE(AAI_CODE_MEMORY, kImagePath);
      aai_matrix_release(&image);
      return nullptr;
    }
    image->stride = aligned;
    if (format == AAI_FORMAT_I420) {
      image->u_data = image->data + luma;
      image->v_data = image->u_data + luma / 4;
      image->u_stride = aligned / 2;
      image->v_stride = aligned / 2;
    }
  } else {
    image = aai_matrix_create_with_data(height, width, 1, type);
    if (!image) return nullptr;
  }
  image->format = format;
  image->kind = AAI_MATRIX_KIND_IMAGE;
  if (format == AAI_FORMAT_YUV444) {
    const uint64_t plane = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    // Must follow the allocation, which used a stride of 3 * width and so left room for three full
    // planes. For 4 x 4 pixels that is 48 bytes, with U at 16 and V at 32.
    image->stride = image->u_stride = image->v_stride = static_cast<uint64_t>(width);
    image->u_data = image->data + plane;
    image->v_data = image->u_data + plane;
    image->channels = -1;
  }
  return image;
}

int aai_image_init(aai_matrix* image, int32_t width, int32_t height, int32_t format) {
  if (!image || width < 4 || height < 4 || format < 0 || format >= AAI_FORMAT_COUNT) {
    AAI_REPORT("error params!", kImagePath);
    return AAI_RET_ERR_PARA;
  }
  // Images are given as width then height, matrices as rows then columns, hence the swap. The call
  // resets kind, format and strides, so the image values are set after it.
  const int result = aai_matrix_init(image, height, width, 1, aai_format_type_code[format]);
  if (result != AAI_RET_OK) return result;
  image->format = format;
  image->kind = AAI_MATRIX_KIND_IMAGE;
  const uint64_t aligned = AlignedWidth(width);
  switch (format) {
    case AAI_FORMAT_I420:
      image->stride = aligned;
      image->u_stride = image->v_stride = aligned / 2;
      break;
    case AAI_FORMAT_YUV420_A:
    case AAI_FORMAT_YUV420_B:
      image->stride = aligned;
      image->u_stride = image->v_stride = 0;
      break;
    case AAI_FORMAT_YUV444:
      image->stride = image->u_stride = image->v_stride = static_cast<uint64_t>(width);
      break;
    default:
      // Interleaved formats keep the packed stride from FillHeader.
      break;
  }
  return AAI_RET_OK;
}

}  // extern "C"
