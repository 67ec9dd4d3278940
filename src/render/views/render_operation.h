// Every change to the picture that a canvas composes is one of these small records.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "render/gl/draw_bitmap.h"
#include "render/gl/glxx_utils.h"
#include "render/gl/matrix4.h"

namespace wend {
class VideoFrame;
}

namespace avcore {

// The comments name the payload.
enum class OperationType : uint32_t {
  kViewMsgSetFrameFilter = 0x10034,    // FrameFilter
  kViewMsgSetEffect = 0x10038,         // EffectParams
  kViewMsgSetTexture = 0x1003a,        // int
  kViewMsgUseTexture2D = 0x1003c,      // int
  kViewMsgSetTextureYUV = 0x1003e,     // YuvTextureNames
  kViewMsgSetImagePath = 0x10040,      // ImageContent: the path alone
  kViewMsgSetImageFile = 0x10044,      // ImageContent: path and geometry
  kViewMsgVideoFrame = 0x10045,        // SharedFrame: the view may keep it until its next frame
  kViewMsgSetTextureMatrix = 0x1004d,  // Matrix4
  kViewMsgSetSourceAspect = 0x1004f,   // SourceAspect
  kViewMsgSetAlpha = 0x10051,          // float
  kViewMsgSetImageBitmap = 0x10053,    // ImageContent: bitmap and geometry
  kViewMsgSetPosition = 0x1005b,       // Vec3
  kViewMsgSetRotation = 0x1005d,       // Rotation
  kViewMsgSetBlendSource = 0x1005f,    // int: a GL blend factor
  kViewMsgSetSize = 0x10061,           // Vec3
  kViewMsgFlipX = 0x10063,
  kViewMsgFlipY = 0x10064,
  kViewMsgSetVisible = 0x10068,  // int
  kViewMsgKeepLayout = 0x1006a,
  kViewMsgSetEffectIfTargeted = 0x10000086,  // EffectParams

  kCanvasCmdCreateCameraView = 0x10006c,
  kCanvasCmdCreateBasicView = 0x10006d,
  kCanvasCmdIgnored = 0x10006e,
  kCanvasCmdCreatePlayerView = 0x10006f,
  kCanvasCmdCreateVideoView = 0x100070,
  kCanvasCmdCreateParticleView = 0x100071,
  kCanvasCmdCreateImageView = 0x100072,
  kCanvasCmdCreateAdaptView = 0x100073,
  kCanvasCmdDestroyView = 0x100074,
  kCanvasCmdRemoveAnimation = 0x100075,

  // AnimationParams. The unnamed numbers between these three add a DelAnimation too.
  kCanvasCmdAddDelAnimation = 0x1000077,
  kCanvasCmdAddFramesAnimation = 0x100007a,
  kCanvasCmdAddDisplayAnimation = 0x100007e,
  kCanvasCmdStopAnimation = 0x100007f,  // No payload; target_id_ names the animation
};

// What the canvas and the views answer to an operation or a draw.
enum class RenderResult {
  kDone = 0,
  kNotHandled = 2,  // The next handler gets it.
  kUnknownType = 3,
  kViewGone = 5,
  kNoLayer = 6,
  kNothingToDraw = 8,
};

// Takes a view's texture and returns the texture to draw in its place.
struct FrameFilter {
  explicit operator bool() const { return static_cast<bool>(apply); }

  std::function<GLuint(GLuint texture, int width, int height, void* extra)> apply;
  // Whether `apply` would give its texture back unchanged at this moment. Without it, never.
  std::function<bool()> passes_through;
};

// A frame that a view is given shares its owner's hold on it, so that the view may read it after
// the operation: a view keeps it as long as it needs it and gives it up by its next frame at the
// latest.
using SharedFrame = std::shared_ptr<const wend::VideoFrame>;

struct Rotation {
  float radians = 0;
  Vec3 axis = {0, 0, 1};
};

// A view's place, in fractions of its parent: its centre from the left and the top, and its size.
struct ViewGeometry {
  Vec3 position;
  Vec3 size = {1, 1, 1};
  Rotation rotation;
  bool flip_vertically = false;
  bool flip_horizontally = false;
};

struct ImageContent {
  std::string path;
  std::shared_ptr<const DrawBitmap> bitmap;
  ViewGeometry geometry;
  TextureFlags texture_flags = 0;
};

struct YuvTextureNames {
  GLuint y = 0;
  GLuint uv = 0;
};

struct SourceAspect {
  float aspect = 0;     // Width over height.
  float alignment = 0;  // Where the part that is shown lies in the picture.
};

struct EffectParams {
  std::string vertex_source;  // Empty for the default, as is the next.
  std::string fragment_source;
  std::vector<std::string> image_paths;  // PNG files; those after the fourth are ignored.
};

// A stretch of a frame animation's time line, in microseconds.
struct TimeSection {
  int64_t begin = 0;
  int64_t end = 0;
  bool shrink = false;
  int64_t min = 0;
  int64_t max = 0;  // 0: may be repeated to fill a longer play time.
};

// What a frame animation shows, and when.
struct FrameSequence {
  std::vector<std::string> files;  // By picture number.
  std::vector<int> pictures;       // The picture number of each frame.
  std::vector<int64_t> times;      // When each frame begins, in microseconds.
  std::vector<TimeSection> sections;
};

// Times are in microseconds.
struct AnimationParams {
  // Values of `repeat`; one of 0 or more is the number of cycles after the first.
  static constexpr int kRepeatForever = -6;
  static constexpr int kBackAndForth = -7;
  static constexpr int kThereAndBackOnce = -8;
  static constexpr int kCacheEverything = -1;

  int64_t gap = 0;   // Between cycles.
  int64_t hold = 0;  // After the last cycle.
  int repeat = 0;
  int curve_type = 0;  // A CurveType.

  // Frame animations only.
  int cache_count = 0;  // Pictures decoded ahead.
  int64_t source_length = 0;
  FrameSequence sequence;
  ViewGeometry pose;  // Cannot flip vertically.
};

struct RenderOperation {
  using Payload = std::variant<std::monostate, int, float, Vec3, Rotation, Matrix4, SourceAspect,
                               YuvTextureNames, SharedFrame, FrameFilter, ImageContent,
                               EffectParams, AnimationParams>;

  static RenderOperation ViewMessage(OperationType type, int view_id, Payload payload = {}) {
    return {.type_ = type, .target_id_ = view_id, .payload_ = std::move(payload)};
  }
  static RenderOperation Command(OperationType type, int id, int layer, int target_id = 0) {
    return {.type_ = type, .id_ = id, .layer_ = layer, .target_id_ = target_id};
  }

  bool IsViewMessage() const {
    constexpr uint32_t kViewMessageBit = 1 << 16;
    constexpr uint32_t kIfTargetedBit = 1 << 28;
    const auto bits = static_cast<uint32_t>(type_);
    return (bits & kViewMessageBit) || ((bits & kIfTargetedBit) && target_id_ != 0);
  }

  // `T` must be the payload of the operation's type. A handler may move from it.
  template <typename T>
  T& payload() {
    return std::get<T>(payload_);
  }

  int64_t start_time_ = 0;  // Of an animation: wall clock, microseconds.
  int64_t duration_ = 0;    // Of one of its cycles.
  OperationType type_{};
  int id_ = 0;  // The view or animation that a command creates or removes.
  int layer_ = 0;
  int target_id_ = 0;  // The view that a message or an animation applies to.
  Payload payload_;
};

}  // namespace avcore
