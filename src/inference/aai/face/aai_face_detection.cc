/*
 * Finds faces in one frame: the image is scaled and padded to the network's fixed input, the
 * network scores and places its priors, and the boxes that pass the threshold and the overlap
 * suppression are mapped back to the caller's pixels. The constant tables describe the network to
 * the shared detection net code, and the net created from them belongs to the model record.
 * Creation fixes the input size, the threshold and the smallest face, and later runs read them
 * from the record. A run leaves its scores and boxes inside that net, so the next run on the same
 * model replaces them.
 */
#include "inference/aai/face/aai_face_detection.h"

#include <algorithm>
#include <cmath>

#include "inference/aai/convops/aai_cg_op_fusion.h"
#include "inference/aai/toolkit/memory.h"
#include "inference/aai/toolkit/resize.h"
#include "inference/aai/toolkit/status.h"

namespace {

constexpr int32_t kBn = AAI_OP_CONV_BN_ACT;
constexpr int32_t kRelu = AAI_OP_CONV_ACT;
constexpr int32_t kPw = AAI_OP_PWCONV;
constexpr int32_t kConv = AAI_OP_CONV;
constexpr float kOverlap = 0.3f;

// Derives what the table rows leave out: ReLU for the two types with an activation, padding 1 for
// kernel 3 and 0 otherwise, and a bias for each type except the batch-normalised one. Layer 43
// (kBn, kernel 3) thus gets ReLU, padding 1 and no bias.
constexpr aai_detection_layer Layer(int32_t node, int32_t input, int32_t weights, int32_t type,
                                    int32_t in, int32_t out, int32_t kernel, int32_t stride,
                                    int32_t groups) {
  return aai_detection_layer{node,
                             input,
                             weights,
                             type,
                             (type == kBn || type == kRelu) ? AAI_ACT_RELU : AAI_ACT_NONE,
                             in,
                             out,
                             kernel,
                             stride,
                             kernel == 3 ? 1 : 0,
                             groups,
                             type == kBn ? 0 : 1};
}

// Backbone, the extra level, then the heads: scores of every level before the boxes.
constexpr aai_detection_layer kLayers[] = {
    Layer(43, 0, 1, kBn, 3, 16, 3, 2, 1),          Layer(44, 43, 2, kBn, 16, 16, 3, 1, 16),
    Layer(45, 44, 3, kBn, 16, 16, 1, 1, 1),        Layer(46, 45, 4, kBn, 16, 16, 3, 2, 16),
    Layer(47, 46, 5, kBn, 16, 16, 1, 1, 1),        Layer(48, 47, 6, kBn, 16, 16, 3, 1, 16),
    Layer(49, 48, 7, kBn, 16, 16, 1, 1, 1),        Layer(50, 49, 8, kBn, 16, 16, 3, 2, 16),
    Layer(51, 50, 9, kBn, 16, 32, 1, 1, 1),        Layer(52, 51, 10, kBn, 32, 32, 3, 1, 32),
    Layer(53, 52, 11, kBn, 32, 32, 1, 1, 1),       Layer(54, 53, 12, kBn, 32, 32, 3, 1, 32),
    Layer(55, 54, 13, kBn, 32, 32, 1, 1, 1),       Layer(56, 55, 14, kBn, 32, 32, 3, 1, 32),
    Layer(57, 56, 15, kBn, 32, 32, 1, 1, 1),       Layer(58, 57, 16, kBn, 32, 32, 3, 2, 32),
    Layer(59, 58, 17, kBn, 32, 64, 1, 1, 1),       Layer(60, 59, 18, kBn, 64, 64, 3, 1, 64),
    Layer(61, 60, 19, kBn, 64, 64, 1, 1, 1),       Layer(62, 61, 20, kBn, 64, 64, 3, 1, 64),
    Layer(63, 62, 21, kBn, 64, 64, 1, 1, 1),       Layer(64, 63, 22, kBn, 64, 64, 3, 2, 64),
    Layer(65, 64, 23, kBn, 64, 128, 1, 1, 1),      Layer(66, 65, 24, kBn, 128, 128, 3, 1, 128),
    Layer(67, 66, 25, kBn, 128, 128, 1, 1, 1),     Layer(68, 67, 26, kRelu, 128, 32, 1, 1, 1),
    Layer(69, 68, 27, kRelu, 32, 32, 3, 2, 32),    Layer(70, 69, 28, kRelu, 32, 128, 1, 1, 1),
    Layer(71, 57, 29, kRelu, 32, 32, 3, 1, 32),    Layer(72, 71, 30, kPw, 32, 6, 1, 1, 1),
    Layer(75, 63, 31, kRelu, 64, 64, 3, 1, 64),    Layer(76, 75, 32, kPw, 64, 4, 1, 1, 1),
    Layer(79, 67, 33, kRelu, 128, 128, 3, 1, 128), Layer(80, 79, 34, kPw, 128, 4, 1, 1, 1),
    Layer(83, 70, 35, kConv, 128, 6, 3, 1, 1),     Layer(73, 57, 36, kRelu, 32, 32, 3, 1, 32),
    Layer(74, 73, 37, kPw, 32, 12, 1, 1, 1),       Layer(77, 63, 38, kRelu, 64, 64, 3, 1, 64),
    Layer(78, 77, 39, kPw, 64, 8, 1, 1, 1),        Layer(81, 67, 40, kRelu, 128, 128, 3, 1, 128),
    Layer(82, 81, 41, kPw, 128, 8, 1, 1, 1),       Layer(84, 70, 42, kConv, 128, 12, 3, 1, 1),
};

// One length per weight node, in the order of the weight numbers in kLayers. Node 1 is 3 * 16 * 3
// * 3 = 432 kernel values plus 4 * 16 for batch normalisation, 496; node 30 is 32 * 6 kernel
// values plus 6 biases, 198. A changed layer needs its length changed with it.
constexpr int32_t kWeightLengths[] = {
    496,  208, 320,  208, 320,  208, 320,  208, 640,  416,  1152,  416,  1152, 416,
    1152, 416, 2304, 832, 4352, 832, 4352, 832, 8704, 1664, 16896, 4128, 320,  4224,
    320,  198, 640,  260, 1280, 516, 6918, 320, 396,  640,  520,   1280, 1032, 13836,
};

// The two lists of four nodes are the score heads and the box heads, level by level. With two
// scores and four coordinates per prior, 6 and 12 channels mean three priors per cell on the first
// and last level, and 4 and 8 channels mean two on the middle ones.
constexpr aai_detection_net_desc kDesc = {
    AAI_FACE_DETECTION_NODES,
    kLayers,
    static_cast<int32_t>(sizeof(kLayers) / sizeof(kLayers[0])),
    kWeightLengths,
    static_cast<int32_t>(sizeof(kWeightLengths) / sizeof(kWeightLengths[0])),
    {72, 76, 80, 83},
    {74, 78, 82, 84},
    2,
    7,
    9,
};

constexpr int32_t kPresetWidth[3] = {240, 320, 480};
constexpr int32_t kPresetHeight[3] = {180, 240, 360};

// Releases the image on whichever return is taken; a guard whose image stayed null does nothing.
struct ImageGuard {
  aai_matrix* image = nullptr;
  ~ImageGuard() {
    if (image != nullptr) aai_matrix_release(&image);
  }
};

// The candidates in prior order: face probability above the threshold, at most 256.
int32_t Candidates(aai_scored_box* out, const aai_detection_net& net, float threshold) {
  int32_t n = 0;
  for (int32_t i = 0; i < net.prior_count && n < AAI_FACE_MAX_CANDIDATES; ++i) {
    // Scores lie in pairs per prior with the face probability second. The index is widened first
    // so that the product is computed in 64 bits.
    const float p = net.scores[2 * int64_t{i} + 1];
    // The negated test also drops a probability that is not a number.
    if (!(p > threshold)) continue;
    const float* b = net.boxes + 4 * int64_t{i};
    out[n++] = aai_scored_box{b[0], b[1], b[2], b[3], p};
  }
  return n;
}

}  // namespace

extern "C" {

const aai_detection_net_desc* aai_face_detection_net_desc(void) { return &kDesc; }

aai_face_detection_model* aai_face_create_detection_model(const aai_face_detection_config* config) {
  // These defaults have no model path, so a null config ends at the check two lines below.
  aai_face_detection_config c{1, 0.6f, 10, 1, 0, nullptr, nullptr, nullptr, 1};
  if (config != nullptr) c = *config;
  if (c.model_path == nullptr) return nullptr;
  auto* model =
      static_cast<aai_face_detection_model*>(aai_calloc(1, sizeof(aai_face_detection_model)));
  if (model == nullptr) return nullptr;
  // Written so that a threshold that is not a number ends at 0.5.
  model->score_threshold = c.score_threshold > 1.0f    ? 1.0f
                           : c.score_threshold >= 0.5f ? c.score_threshold
                                                       : 0.5f;
  model->min_face_size = std::max(c.min_face_size, 10);
  // The unsigned cast turns a negative preset into a huge value, so -1 becomes preset 2 and the
  // table index stays within 0..2.
  model->size_preset = static_cast<uint32_t>(c.size_preset) <= 1u ? c.size_preset : 2;
  model->portrait = c.portrait != 0;
  const int32_t w = kPresetWidth[model->size_preset];
  const int32_t h = kPresetHeight[model->size_preset];
  model->input_width = model->portrait ? h : w;
  model->input_height = model->portrait ? w : h;
  const aai_detection_net_config nc{c.model_path,    model->input_width, model->input_height,
                                    model->portrait, c.threads,          c.use_gpu,
                                    c.metal_context, AAI_CONV_DIRECT};
  model->net = aai_detection_net_create(&kDesc, &nc);
  if (model->net == nullptr) {
    aai_free(model);
    return nullptr;
  }
  return model;
}

int32_t aai_face_destroy_detection_model_record(aai_face_detection_model** model) {
  if (model == nullptr || *model == nullptr) return AAI_RET_ERR_PARA;
  // The net goes first, because its pointer lives in the record that is freed next.
  if ((*model)->net != nullptr) aai_detection_net_destroy(&(*model)->net);
  aai_free(*model);
  *model = nullptr;
  return AAI_RET_OK;
}

int32_t aai_face_get_detection_input_size(int32_t* width, int32_t* height,
                                          const aai_face_detection_model* model) {
  if (width == nullptr || height == nullptr || model == nullptr) return AAI_RET_ERR_PARA;
  *width = model->input_width;
  *height = model->input_height;
  return AAI_RET_OK;
}

// Works in three steps: fit and pad the image, run the net, then filter and map the boxes. The
// count is written only on the successful return, so after a failure the caller must not read it.
int32_t aai_face_run_detection_model(aai_scored_box* boxes, int32_t* count, int32_t max_faces,
                                     const aai_matrix* image, aai_face_detection_model* model) {
  if (boxes == nullptr || count == nullptr || image == nullptr || image->data == nullptr ||
      model == nullptr || model->net == nullptr || max_faces < 1 ||
      max_faces > AAI_FACE_MAX_FACES ||
      (image->format != AAI_FORMAT_BGR && image->format != AAI_FORMAT_RGB &&
       image->format != AAI_FORMAT_I420) ||
      image->cols < 1 || image->rows < 1) {
    return AAI_RET_ERR_PARA;
  }
  const int32_t W = image->cols;
  const int32_t H = image->rows;
  const float ratio = static_cast<float>(model->input_height) / model->input_width;
  // Fit into the input size, keeping the aspect.
  int32_t fit_w = model->input_width;
  int32_t fit_h = model->input_height;
  // An image taller than the input's aspect is limited by its height, any other by its width. With
  // a 320 x 240 input, a 1280 x 720 frame has 720 <= 0.75 * 1280 = 960, so it becomes 320 wide and
  // 720 * 320 / 1280 = 180 high.
  if (static_cast<float>(H) > ratio * static_cast<float>(W)) {
    fit_w = static_cast<int32_t>(static_cast<float>(W) * model->input_height / H + 0.5f);
  } else {
    fit_h = static_cast<int32_t>(static_cast<float>(H) * model->input_width / W + 0.5f);
  }
  // A very thin image can round to 0: 1 x 1000 into 320 x 240 gives a width of int(0.24 + 0.5) =
  // 0.
  fit_w = std::max(fit_w, 1);
  fit_h = std::max(fit_h, 1);
  ImageGuard fitted;
  const aai_matrix* current = image;
  if (W != fit_w || H != fit_h) {
    fitted.image = aai_image_create(fit_w, fit_h, image->format);
    if (fitted.image == nullptr) return AAI_RET_ERR_MEMORY;
    if (int32_t s = aai_image_resize(fitted.image, image, AAI_RESIZE_BILINEAR)) return s;
    current = fitted.image;
  }
  // Pad to the input aspect; the borders measured in the caller's pixels.
  int32_t top = 0, bottom = 0, left = 0, right = 0;
  ImageGuard padded;
  if (fit_h != static_cast<int32_t>(static_cast<float>(fit_w) * ratio + 0.5f)) {
    padded.image = aai_image_pad_to_aspect(&top, &bottom, &left, &right, current, ratio);
    if (padded.image == nullptr) return AAI_RET_ERR_MEMORY;
    current = padded.image;
  }
  // The input tensor has a fixed size, so an image that rounding left a pixel off is refused here.
  if (current->cols != model->input_width || current->rows != model->input_height) {
    return AAI_RET_ERR_PARA;
  }
  // The scaling kept the aspect, so the width's factor serves all four borders. In the 1280 x 720
  // example it is 4, and a border of 30 input rows becomes 120 frame rows.
  const float back = static_cast<float>(W) / static_cast<float>(fit_w);
  top = static_cast<int32_t>(static_cast<float>(top) * back);
  bottom = static_cast<int32_t>(static_cast<float>(bottom) * back);
  left = static_cast<int32_t>(static_cast<float>(left) * back);
  right = static_cast<int32_t>(static_cast<float>(right) * back);
  if (int32_t s = aai_detection_net_run(model->net, current)) return s;

  aai_scored_box candidates[AAI_FACE_MAX_CANDIDATES];
  aai_scored_box kept[AAI_FACE_MAX_CANDIDATES];
  const int32_t n = Candidates(candidates, *model->net, model->score_threshold);
  const int32_t survivors = n > 0 ? aai_nms_boxes(kept, candidates, n, kOverlap) : 0;
  // Boxes come out as fractions of the padded image, so they are scaled by its size in frame
  // pixels and then shifted by the left and top borders. With 120 rows above and below a 720-row
  // frame, span_y is 960 and y = 0.5 maps to 480 - 120 = 360, the frame's middle.
  const float span_x = static_cast<float>(W + left + right);
  const float span_y = static_cast<float>(H + top + bottom);
  const float min_area = static_cast<float>(model->min_face_size) * model->min_face_size;
  int32_t out = 0;
  // Boxes rejected below do not count towards max_faces; the loop goes on to the next survivor.
  for (int32_t i = 0; i < survivors && out < max_faces; ++i) {
    aai_scored_box b = kept[i];
    b.x1 = b.x1 * span_x - left;
    b.x2 = b.x2 * span_x - left;
    b.y1 = b.y1 * span_y - top;
    b.y2 = b.y2 * span_y - top;
    // Network output is unbounded: a box that is not finite is no face, and would poison the
    // tracker's filters.
    if (!std::isfinite(b.x1) || !std::isfinite(b.y1) || !std::isfinite(b.x2) ||
        !std::isfinite(b.y2)) {
      continue;
    }
    // Sides are counted with both end pixels included. At a minimum size of 10 the truncated area
    // must exceed 100, so a box with x2 - x1 = y2 - y1 = 9 has exactly 100 and is dropped.
    const float area = (b.x2 - b.x1 + 1.0f) * (b.y2 - b.y1 + 1.0f);
    if (!(std::trunc(area) > min_area)) continue;
    boxes[out++] = b;
  }
  *count = out;
  return AAI_RET_OK;
}

}  // extern "C"
