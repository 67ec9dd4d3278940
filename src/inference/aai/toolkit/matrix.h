// aai_matrix: the one header for dense two-dimensional data, numeric matrices and 8-bit images
// alike. Plane p, row r, column c, channel k lie at
//   data + p * rows * stride + r * stride + (c * channels + k) * elem_size,
// row-major; a buffer holds rows * stride * planes bytes. Images have kind 8 and a colour
// format; planar YUV images keep their U and V planes inside `data`. A header is either made by
// the library (aai_matrix_create, aai_image_create) and released with aai_matrix_release or
// aai_matrix_destroy, or lives in the caller's storage (aai_matrix_init, aai_image_init). No
// shared state; a header belongs to one thread at a time.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Values of `kind`.
enum {
  AAI_MATRIX_KIND_MATRIX = 4,
  AAI_MATRIX_KIND_ROW_VECTOR = 5,
  AAI_MATRIX_KIND_COLUMN_VECTOR = 6,
  AAI_MATRIX_KIND_SCALAR = 7,
  AAI_MATRIX_KIND_IMAGE = 8,
};

// Element kinds: bits 0-2 of a type code. Bits 3-4 hold channels - 1, so
// code = kind + 8 * (channels - 1).
enum {
  AAI_TYPE_U8 = 0,
  AAI_TYPE_S8 = 1,
  AAI_TYPE_U16 = 2,
  AAI_TYPE_S16 = 3,
  AAI_TYPE_U32 = 4,
  AAI_TYPE_S32 = 5,
  AAI_TYPE_F32 = 6,
  AAI_TYPE_F64 = 7,
  AAI_TYPE_CODE_COUNT = 32,
};
#define AAI_TYPE_CODE(kind, channels) ((kind) + 8 * ((channels)-1))

// Colour formats of images; plain matrices carry AAI_FORMAT_NONE.
enum {
  AAI_FORMAT_BGR = 0,        // interleaved B, G, R
  AAI_FORMAT_RGB = 1,        // interleaved R, G, B
  AAI_FORMAT_GRAY = 2,       // one channel
  AAI_FORMAT_4CH_A = 3,      // four channels, tag only
  AAI_FORMAT_4CH_B = 4,      // four channels, tag only
  AAI_FORMAT_I420 = 5,       // planar YUV 4:2:0: Y in data, U in u_data, V in v_data
  AAI_FORMAT_YUV444 = 6,     // planar YUV 4:4:4: three full-size planes
  AAI_FORMAT_2CH = 7,        // two channels, tag only
  AAI_FORMAT_LAB = 8,        // L*, a* + 128, b* + 128
  AAI_FORMAT_3CH_A = 9,      // tag only
  AAI_FORMAT_3CH_B = 10,     // tag only
  AAI_FORMAT_3CH_C = 11,     // three channels; resize
  AAI_FORMAT_YUV420_A = 12,  // 4:2:0 in one buffer, no plane pointers; tag only
  AAI_FORMAT_YUV420_B = 13,  // as 12
  AAI_FORMAT_U16X3 = 14,     // three 16-bit unsigned channels; tag only
  AAI_FORMAT_COUNT = 15,
  AAI_FORMAT_NONE = 15,
};

typedef struct aai_matrix {
  uint32_t kind;
  uint32_t type;  // element type code 0..31
  uint8_t* data;
  uint8_t* u_data;  // U plane of formats 5 and 6, else null
  uint8_t* v_data;  // V plane of formats 5 and 6, else null
  int32_t rows;     // the height of an image
  int32_t cols;     // the width of an image
  int32_t planes;
  uint64_t stride;  // bytes from one row of data to the next
  uint64_t u_stride;
  uint64_t v_stride;
  int32_t owns_data;  // non-zero: releasing the header frees data
  int32_t reserved;   // set to 1 by create and init; read by nothing
  int32_t elem_size;  // bytes of one channel value
  int32_t channels;   // -1 for format-6 images made by aai_image_create
  int32_t format;     // colour format 0..14, AAI_FORMAT_NONE for matrices
} aai_matrix;

// Pixel size (element size x channels) and channel count of each type code.
extern const uint8_t aai_type_pixel_size[AAI_TYPE_CODE_COUNT];
extern const uint8_t aai_type_channels[AAI_TYPE_CODE_COUNT];
// The type code of each colour format.
extern const uint8_t aai_format_type_code[AAI_FORMAT_COUNT];

// A header without data (owns_data 1), or null on bad arguments or memory failure.
aai_matrix* aai_matrix_create(int32_t rows, int32_t cols, int32_t planes, uint32_t type);
// A header with an owned, uncleared buffer of rows * stride * planes bytes, or null.
aai_matrix* aai_matrix_create_with_data(int32_t rows, int32_t cols, int32_t planes, uint32_t type);
// Fills a header in the caller's storage, without data (owns_data 0). 0; 1 on bad arguments.
int aai_matrix_init(aai_matrix* matrix, int32_t rows, int32_t cols, int32_t planes, uint32_t type);
// Attaches the caller's buffer of `length` bytes, freeing an owned one first. 0; 1 on a null
// matrix or buffer; 256 when the buffer is shorter than rows * stride * planes (nothing
// changes then).
int aai_matrix_attach_data(aai_matrix* matrix, void* data, int64_t length);
// Frees the owned data and the header and clears the pointer. 0 always.
int aai_matrix_release(aai_matrix** matrix);
// As aai_matrix_release, but 1 (reported) when the address or the pointer is null.
int aai_matrix_destroy(aai_matrix** matrix);

// A new image of a colour format 0..14 with an owned, uncleared buffer, or null.
aai_matrix* aai_image_create(int32_t width, int32_t height, int32_t format);
// Fills an image header in the caller's storage, without data. 0; 1 for a null header, a width
// or height below 4, or a format of 15 or more.
int aai_image_init(aai_matrix* image, int32_t width, int32_t height, int32_t format);

#ifdef __cplusplus
}  // extern "C"
#endif
