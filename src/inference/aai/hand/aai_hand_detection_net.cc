/*
 * Finds hand boxes in one frame with a single-shot detection network. The frame is padded to the
 * network's aspect and resized, the network scores a fixed set of prior boxes, and those above the
 * threshold go through overlap suppression. The survivors are scaled back to frame pixels, and the
 * small ones are dropped. Creation settles the input size and the limits, which every later run
 * relies on. A run reads its scores and boxes from the model's own network, so one model should
 * serve one run at a time.
 */
#include "inference/aai/hand/aai_hand_detection_net.h"

#include <algorithm>
#include <cmath>

#include "inference/aai/convops/aai_cg_op_fusion.h"
#include "inference/aai/detection/aai_detection_net.h"
#include "inference/aai/model/aai_detector_utils.h"
#include "inference/aai/toolkit/memory.h"
#include "inference/aai/toolkit/resize.h"
#include "inference/aai/toolkit/status.h"

// Owns the network. The input size is stored after any portrait swap, and the other values after
// clamping, so a run uses them unchecked.
struct aai_hand_detection_model {
  aai_detection_net* net;
  int32_t input_width;
  int32_t input_height;
  float score_threshold;
  int32_t min_size;
  int32_t preset;
  int32_t portrait;
};

namespace {

constexpr int32_t kMinSize = 10;
constexpr int32_t kPresets = 4;
// Every width and height pair is 4:3. Fit pads to exactly that aspect, so a preset of another
// shape would stretch the hands when resized.
constexpr int32_t kPresetWidth[kPresets] = {128, 160, 240, 320};
constexpr int32_t kPresetHeight[kPresets] = {96, 120, 180, 240};
constexpr float kNmsIou = 0.3f;
constexpr int32_t kClasses = 3;  // background and two hand classes

constexpr int32_t kBn = AAI_OP_CONV_BN_ACT;
constexpr int32_t kBias = AAI_OP_CONV_ACT;
constexpr int32_t kPw = AAI_OP_PWCONV;
constexpr int32_t kConv = AAI_OP_CONV;
constexpr int32_t kRelu = AAI_ACT_RELU;

// node, input, weights, type, activation, in, out, kernel, stride, pad, groups, bias
constexpr aai_detection_layer kLayers[] = {
    {43, 0, 1, kBn, kRelu, 3, 16, 3, 2, 1, 1, 0},
    {44, 43, 2, kBn, kRelu, 16, 16, 3, 1, 1, 16, 0},
    {45, 44, 3, kBn, kRelu, 16, 32, 1, 1, 0, 1, 0},
    {46, 45, 4, kBn, kRelu, 32, 32, 3, 2, 1, 32, 0},
    {47, 46, 5, kBn, kRelu, 32, 32, 1, 1, 0, 1, 0},
    {48, 47, 6, kBn, kRelu, 32, 32, 3, 1, 1, 32, 0},
    {49, 48, 7, kBn, kRelu, 32, 32, 1, 1, 0, 1, 0},
    {50, 49, 8, kBn, kRelu, 32, 32, 3, 2, 1, 32, 0},
    {51, 50, 9, kBn, kRelu, 32, 64, 1, 1, 0, 1, 0},
    {52, 51, 10, kBn, kRelu, 64, 64, 3, 1, 1, 64, 0},
    {53, 52, 11, kBn, kRelu, 64, 64, 1, 1, 0, 1, 0},
    {54, 53, 12, kBn, kRelu, 64, 64, 3, 1, 1, 64, 0},
    {55, 54, 13, kBn, kRelu, 64, 64, 1, 1, 0, 1, 0},
    {56, 55, 14, kBn, kRelu, 64, 64, 3, 1, 1, 64, 0},
    {57, 56, 15, kBn, kRelu, 64, 64, 1, 1, 0, 1, 0},  // stride 8
    {58, 57, 16, kBn, kRelu, 64, 64, 3, 2, 1, 64, 0},
    {59, 58, 17, kBn, kRelu, 64, 128, 1, 1, 0, 1, 0},
    {60, 59, 18, kBn, kRelu, 128, 128, 3, 1, 1, 128, 0},
    {61, 60, 19, kBn, kRelu, 128, 128, 1, 1, 0, 1, 0},
    {62, 61, 20, kBn, kRelu, 128, 128, 3, 1, 1, 128, 0},
    {63, 62, 21, kBn, kRelu, 128, 128, 1, 1, 0, 1, 0},  // stride 16
    {64, 63, 22, kBn, kRelu, 128, 128, 3, 2, 1, 128, 0},
    {65, 64, 23, kBn, kRelu, 128, 256, 1, 1, 0, 1, 0},
    {66, 65, 24, kBn, kRelu, 256, 256, 3, 1, 1, 256, 0},
    {67, 66, 25, kBn, kRelu, 256, 256, 1, 1, 0, 1, 0},  // stride 32
    {68, 67, 26, kBias, kRelu, 256, 64, 1, 1, 0, 1, 1},
    {69, 68, 27, kBias, kRelu, 64, 64, 3, 2, 1, 64, 1},
    {70, 69, 28, kBias, kRelu, 64, 256, 1, 1, 0, 1, 1},  // stride 64
    {71, 57, 29, kBias, kRelu, 64, 64, 3, 1, 1, 64, 1},
    {72, 71, 30, kPw, 0, 64, 9, 1, 1, 0, 1, 1},
    {73, 57, 36, kBias, kRelu, 64, 64, 3, 1, 1, 64, 1},
    {74, 73, 37, kPw, 0, 64, 12, 1, 1, 0, 1, 1},
    {75, 63, 31, kBias, kRelu, 128, 128, 3, 1, 1, 128, 1},
    {76, 75, 32, kPw, 0, 128, 6, 1, 1, 0, 1, 1},
    {77, 63, 38, kBias, kRelu, 128, 128, 3, 1, 1, 128, 1},
    {78, 77, 39, kPw, 0, 128, 8, 1, 1, 0, 1, 1},
    {79, 67, 33, kBias, kRelu, 256, 256, 3, 1, 1, 256, 1},
    {80, 79, 34, kPw, 0, 256, 6, 1, 1, 0, 1, 1},
    {81, 67, 40, kBias, kRelu, 256, 256, 3, 1, 1, 256, 1},
    {82, 81, 41, kPw, 0, 256, 8, 1, 1, 0, 1, 1},
    {83, 70, 35, kConv, 0, 256, 9, 3, 1, 1, 1, 1},
    {84, 70, 42, kConv, 0, 256, 12, 3, 1, 1, 1, 1},
};

// One length per weight number, where number 1 is the first element. Each follows from its layer:
// number 1 is 3 x 16 x 3 x 3 = 432 plus 4 values for each of 16 output channels, 496; number 30
// has a bias instead, 64 x 9 + 9 = 585. Changing a layer's channels or kernel means changing its
// length here.
constexpr int32_t kWeightLengths[] = {
    496,  208, 640,  416,  1152,  416,  1152,  416,  2304,  832,  4352,  832,   4352, 832,
    4352, 832, 8704, 1664, 16896, 1664, 16896, 1664, 33792, 3328, 66560, 16448, 640,  16640,
    640,  585, 1280, 774,  2560,  1542, 20745, 640,  780,   1280, 1032,  2560,  2056, 27660};

// 85 is one more than the highest node number, 84. The two node lists are the score and box
// outputs at strides 8, 16, 32 and 64, in matching order. Their channels agree on the priors per
// cell: 9 / 3 classes and 12 / 4 coordinates both give 3 at stride 8, while 6 / 3 and 8 / 4 give 2
// at stride 16.
constexpr aai_detection_net_desc kNetwork = {
    85,
    kLayers,
    static_cast<int32_t>(sizeof kLayers / sizeof kLayers[0]),
    kWeightLengths,
    static_cast<int32_t>(sizeof kWeightLengths / sizeof kWeightLengths[0]),
    {72, 76, 80, 83},
    {74, 78, 82, 84},
    kClasses,
    0,
    0};

// The frame at the network's aspect and size, with the padding that was added.
struct Fitted {
  // The two owned images, null when that step was not needed. The destructor frees them, also when
  // Fit fails halfway, so this struct must not be copied.
  aai_matrix* padded = nullptr;
  aai_matrix* resized = nullptr;
  // What the network reads: the caller's frame, the padded image or the resized one. It is
  // borrowed and not freed through this pointer.
  const aai_matrix* image = nullptr;
  int32_t left = 0, top = 0, width = 0, height = 0;
  ~Fitted() {
    if (resized != nullptr) aai_matrix_destroy(&resized);
    if (padded != nullptr) aai_matrix_destroy(&padded);
  }
};

// The model supplies the target size and orientation. A failure returns at once and leaves the
// clean-up to the caller's Fitted.
int32_t Fit(Fitted* f, const aai_matrix* image, const aai_hand_detection_model* m) {
  // Rows divided by columns. A 1280 x 720 frame has fewer rows than 1280 x 0.75 = 960, so it is
  // padded to 1280 x 960 for the landscape input.
  const float ratio = m->portrait != 0 ? 4.0f / 3.0f : 0.75f;
  f->image = image;
  f->width = image->cols;
  f->height = image->rows;
  if (static_cast<float>(image->rows) != static_cast<float>(image->cols) * ratio) {
    // Only the left and top padding shift the coordinates, so the other two amounts are not kept.
    int32_t bottom = 0, right = 0;
    f->padded = aai_image_pad_to_aspect(&f->top, &bottom, &f->left, &right, image, ratio);
    if (f->padded == nullptr) return AAI_RET_ERR_MEMORY;
    f->image = f->padded;
    // The size after padding but before resizing, because the network's boxes are fractions of the
    // padded image and are scaled back with it.
    f->width = f->padded->cols;
    f->height = f->padded->rows;
  }
  // An image that already has the input size goes to the network without another copy.
  if (f->image->cols != m->input_width || f->image->rows != m->input_height) {
    f->resized = aai_image_create(m->input_width, m->input_height, f->image->format);
    if (f->resized == nullptr) return AAI_RET_ERR_MEMORY;
    if (int32_t status = aai_image_resize(f->resized, f->image, AAI_RESIZE_BILINEAR)) return status;
    f->image = f->resized;
  }
  return AAI_RET_OK;
}

}  // namespace

extern "C" {

// Returns null for a null config or model path, when memory runs out or when the network cannot be
// created. The caller owns the result.
aai_hand_detection_model* aai_hand_create_detection_model(const aai_hand_detection_config* config) {
  if (config == nullptr || config->model_path == nullptr) return nullptr;
  auto* m = static_cast<aai_hand_detection_model*>(aai_calloc(1, sizeof(aai_hand_detection_model)));
  if (m == nullptr) return nullptr;
  // Out of range presets go to the nearest end: -1 becomes 0 and 7 becomes 3.
  m->preset = std::clamp(config->input_preset, 0, kPresets - 1);
  m->portrait = config->portrait != 0 ? 1 : 0;
  m->input_width = kPresetWidth[m->preset];
  m->input_height = kPresetHeight[m->preset];
  // Portrait turns the input on its side: preset 0 becomes 96 x 128, matching the 4/3 ratio used
  // in Fit.
  if (m->portrait != 0) std::swap(m->input_width, m->input_height);
  // The floor is 0.5, so a configured threshold of 0.3 acts as 0.5.
  m->score_threshold = std::clamp(config->score_threshold, 0.5f, 1.0f);
  m->min_size = std::max(config->min_size, kMinSize);
  // Filled by position, so the values must keep the order of the struct's fields. The flag before
  // the last value is set exactly when a Metal context is given.
  const aai_detection_net_config net{config->model_path,
                                     m->input_width,
                                     m->input_height,
                                     m->portrait,
                                     std::clamp(config->threads, 1, int32_t{AAI_CG_MAX_THREADS}),
                                     config->metal_context != nullptr ? 1 : 0,
                                     config->metal_context};
  m->net = aai_detection_net_create(&kNetwork, &net);
  if (m->net == nullptr) {
    aai_free(m);
    return nullptr;
  }
  return m;
}

int32_t aai_hand_destroy_detection_model(aai_hand_detection_model** model) {
  if (model == nullptr || *model == nullptr) return AAI_RET_ERR_PARA;
  // The network goes first, since the model holds the pointer to it.
  aai_detection_net_destroy(&(*model)->net);
  aai_free(*model);
  *model = nullptr;
  return AAI_RET_OK;
}

const aai_detection_net_desc* aai_hand_detection_network(void) { return &kNetwork; }

// Borrowed: the pointer is valid only until the model is destroyed.
const aai_detection_net* aai_hand_detection_model_net(const aai_hand_detection_model* model) {
  return model == nullptr ? nullptr : model->net;
}

int32_t aai_hand_detection_model_backend(const aai_hand_detection_model* model) {
  return model == nullptr || model->net == nullptr ? 0
                                                   : aai_get_inference_backend(model->net->graph);
}

// Boxes come back in pixels of the given frame. Bad arguments leave the count as it was, while a
// later failure leaves it at 0 with the boxes untouched.
int32_t aai_hand_run_detection_model(aai_hand_box* boxes, int32_t* count, int32_t max_boxes,
                                     const aai_matrix* image, aai_hand_detection_model* model) {
  if (boxes == nullptr || count == nullptr || image == nullptr || model == nullptr ||
      max_boxes < 1 || max_boxes > AAI_HAND_DETECTION_MAX_BOXES ||
      (image->format != AAI_FORMAT_BGR && image->format != AAI_FORMAT_RGB &&
       image->format != AAI_FORMAT_I420)) {
    return AAI_RET_ERR_PARA;
  }
  *count = 0;
  // Lives until the function returns, so the image the network reads stays valid during the run.
  Fitted fitted;
  if (int32_t status = Fit(&fitted, image, model)) return status;
  if (int32_t status = aai_detection_net_run(model->net, fitted.image)) return status;
  // Candidates in prior order: the first hand class, else the second, at most 32.
  aai_scored_box candidates[AAI_HAND_DETECTION_MAX_BOXES];
  int32_t found = 0;
  const aai_detection_net& net = *model->net;
  // Stops at 32 candidates in prior order, not by score, so a stronger prior further on can be
  // left out when many pass.
  for (int32_t i = 0; i < net.prior_count && found < AAI_HAND_DETECTION_MAX_BOXES; ++i) {
    const float* s = net.scores + kClasses * i;
    float score = 0.0f;
    // Only the score goes on; which of the two hand classes matched is not recorded. A NaN score
    // fails both tests and is skipped.
    if (s[1] > model->score_threshold) {
      score = s[1];
    } else if (s[2] > model->score_threshold) {
      score = s[2];
    } else {
      continue;
    }
    const float* b = net.boxes + 4 * i;
    candidates[found++] = {b[0], b[1], b[2], b[3], score};
  }
  aai_scored_box kept[AAI_HAND_DETECTION_MAX_BOXES];
  const int32_t survivors = found > 0 ? aai_nms_boxes(kept, candidates, found, kNmsIou) : 0;
  const float w = static_cast<float>(fitted.width);
  const float h = static_cast<float>(fitted.height);
  // Computed in 64 bits, because a large configured size would overflow 32 when squared: 50000
  // gives 2,500,000,000.
  const int64_t min_area = int64_t{model->min_size} * model->min_size;
  for (int32_t i = 0; i < survivors && *count < max_boxes; ++i) {
    // With a padded height of 960 and 120 rows added on top, y1 = 0.25 becomes 240 - 120 = 120.
    // Boxes are not clipped, so one that reaches into the padding can have negative coordinates or
    // extend past the frame.
    const aai_hand_box b{kept[i].x1 * w - static_cast<float>(fitted.left),
                         kept[i].y1 * h - static_cast<float>(fitted.top),
                         kept[i].x2 * w - static_cast<float>(fitted.left),
                         kept[i].y2 * h - static_cast<float>(fitted.top), kept[i].score};
    const float area = (b.x2 - b.x1 + 1.0f) * (b.y2 - b.y1 + 1.0f);
    // The area counts both edge pixels, and must exceed the minimum: at size 10, a box from 0 to 9
    // on both axes has area 100 and is dropped. NaN and infinite areas are dropped before the
    // conversion to an integer. Dropped boxes do not use up max_boxes.
    if (!(area > 0.0f) || !std::isfinite(area) || static_cast<int64_t>(area) <= min_area) continue;
    boxes[(*count)++] = b;
  }
  return AAI_RET_OK;
}

}  // extern "C"
