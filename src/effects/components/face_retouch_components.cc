#include "effects/components/face_retouch_components.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "effects/components/beauty_filter_component.h"
#include "vision/hand/hand_results.h"

namespace bellis {

static_assert(FaceRegionComponent::kMaxFaces <= kMaxShaderFaceRects);

namespace {

// The masks of FaceRetouch.frag.bellis, in its face units.
constexpr RetouchSpot kEyeBags{{0.3f, 0.5f}, {0.14f, 0.07f}, true};
constexpr RetouchSpot kFolds{{0.32f, 0.66f}, {0.08f, 0.14f}, true};
constexpr RetouchSpot kForehead{{0.5f, 0.12f}, {0.35f, 0.12f}};
constexpr RetouchSpot kNeck{{0.5f, 1.15f}, {0.35f, 0.15f}};
constexpr RetouchSpot kEyes{{0.3f, 0.4f}, {0.12f, 0.06f}, true};
constexpr RetouchSpot kMouth{{0.5f, 0.78f}, {0.18f, 0.08f}};
constexpr RetouchSpot kCheeks{{0.24f, 0.62f}, {0.12f, 0.1f}, true};
constexpr RetouchSpot kWholeFace{{0.5f, 0.5f}, {0.55f, 0.65f}};
// Every spot of the shader, for a box that holds whatever the strengths.
constexpr RetouchSpot kAllSpots[] = {kEyeBags, kFolds, kForehead, kNeck,
                                     kEyes,    kMouth, kCheeks,   kWholeFace};
// Pixels added round every box, for the rounding of the masks' edges.
constexpr float kBoxMargin = 2.0f;
// Pixels round a pixel that the smoothing's blur reads: two steps of two, and the filtering.
constexpr int kBlurReach = 5;
constexpr int kLipPoints = kOuterLipPoints + kInnerLipPoints;
constexpr int kEyePoints = 2 * kEyeOutlinePoints;
constexpr const char* kOutsidePicture = "the parts of the faces it changes lie outside the picture";

// "NAME[0]" to "NAME[count - 1]".
std::vector<std::string> ElementNames(const std::string& name, int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back(name + "[" + std::to_string(i) + "]");
  return names;
}

// The soft edge of a face's lips in pixels of a `size` picture: a share of the mouth's width
// (landmarks 84 and 90, its corners).
float LipFeather(const LipOutline& lips, SSize size) {
  const float dx = (lips[6].x - lips[0].x) * static_cast<float>(size.width);
  const float dy = (lips[6].y - lips[0].y) * static_cast<float>(size.height);
  return std::max(1.0f, FaceRegionComponent::kLipFeather * std::hypot(dx, dy));
}

// The soft edges and shares of a face's two eyes (see FaceRetouch.frag.bellis) in a `size`
// picture: 0 each for a face without its eyes' outlines.
struct EyeWeights {
  float feather[2] = {0, 0};
  float open[2] = {0, 0};
};
EyeWeights WeighEyes(const EyeOutlines& eyes, SSize size) {
  EyeWeights weights;
  if (eyes.size() != static_cast<size_t>(kEyePoints)) return weights;
  const auto apart = [&](const Vec2& a, const Vec2& b) {
    return std::hypot((b.x - a.x) * static_cast<float>(size.width),
                      (b.y - a.y) * static_cast<float>(size.height));
  };
  for (int e = 0; e < 2; ++e) {
    const Vec2* p = eyes.data() + e * kEyeOutlinePoints;
    const float width = apart(p[0], p[4]), opening = apart(p[2], p[6]);
    weights.feather[e] = std::max(1.0f, FaceRegionComponent::kEyeFeather * width);
    const float share = width > 0 ? opening / width : 0.0f;
    const float t =
        std::clamp((share - FaceRegionComponent::kClosedEye) /
                       (FaceRegionComponent::kOpenEye - FaceRegionComponent::kClosedEye),
                   0.0f, 1.0f);
    weights.open[e] = std::isfinite(t) ? t * t * (3 - 2 * t) : 0.0f;
  }
  return weights;
}

}  // namespace

PixelBox RetouchBox(const Rect& face, float turn, std::span<const RetouchSpot> spots,
                    const LipOutline& lips, float lip_feather, SSize size,
                    const EyeOutlines& eyes) {
  const float width = static_cast<float>(size.width), height = static_cast<float>(size.height);
  const float c = std::cos(turn), s = std::sin(turn);
  const Vec2 centre{(face.x + 0.5f * face.width) * width, (face.y + 0.5f * face.height) * height};
  // A point in face units to pixels: the shader's mapping undone.
  const auto to_pixels = [&](float u, float v) {
    const float a = (u - 0.5f) * face.width * width, b = (v - 0.5f) * face.height * height;
    return Vec2{centre.x + c * a - s * b, centre.y + s * a + c * b};
  };
  std::vector<Vec2> corners;
  for (const RetouchSpot& spot : spots) {
    for (const float x : {spot.centre.x, 1.0f - spot.centre.x}) {
      for (const float dx : {-spot.radii.x, spot.radii.x}) {
        for (const float dy : {-spot.radii.y, spot.radii.y}) {
          corners.push_back(to_pixels(x + dx, spot.centre.y + dy));
        }
      }
      if (!spot.mirrored) break;
    }
  }
  PixelBox box = BoundingPixels(corners, kBoxMargin, size);
  if (lips.size() >= static_cast<size_t>(kOuterLipPoints)) {
    std::vector<Vec2> outer;
    for (int k = 0; k < kOuterLipPoints; ++k)
      outer.push_back({lips[k].x * width, lips[k].y * height});
    const PixelBox mouth = BoundingPixels(outer, lip_feather + kBoxMargin, size);
    if (box.IsEmpty()) {
      box = mouth;
    } else if (!mouth.IsEmpty()) {
      box = {std::min(box.x0, mouth.x0), std::min(box.y0, mouth.y0), std::max(box.x1, mouth.x1),
             std::max(box.y1, mouth.y1)};
    }
  }
  if (eyes.size() >= static_cast<size_t>(kEyePoints)) {
    std::vector<Vec2> points;
    for (int k = 0; k < kEyePoints; ++k) points.push_back({eyes[k].x * width, eyes[k].y * height});
    const PixelBox both = BoundingPixels(points, kBoxMargin, size);
    if (box.IsEmpty()) {
      box = both;
    } else if (!both.IsEmpty()) {
      box = {std::min(box.x0, both.x0), std::min(box.y0, both.y0), std::max(box.x1, both.x1),
             std::max(box.y1, both.y1)};
    }
  }
  return box;
}

FaceRegionComponent::FaceRegionComponent(const std::shared_ptr<algorithm::AlgEngine>& alg_engine)
    : AlgLink(alg_engine) {
  SetPipeline(kDefaultVertexShader, "FaceRetouch.frag.bellis");
}

FaceRegionComponent::~FaceRegionComponent() { UnsubscribeOwner(this); }

void FaceRegionComponent::SetFaceRects(const std::vector<Rect>& rects,
                                       const std::vector<LipOutline>& lips,
                                       const std::vector<EyeOutlines>& eyes) {
  faces_.Set(rects, {}, lips, eyes);
}

void FaceRegionComponent::OnFaceInfos(const algorithm::TFaceInfos* infos) {
  std::vector<float> turns;
  const std::vector<Rect> rects = NormalizedFeatureRects(infos, &turns);
  faces_.Set(rects, turns, NormalizedLips(infos), NormalizedEyes(infos));
}

void FaceRegionComponent::UpdateSubscription(bool on) {
  // Faces are looked for only while the step has something to draw over them: at strengths of 0
  // the face networks would run for every frame and nothing would be drawn. The faces held go
  // with the subscription, so that a strength raised again draws over the faces found then.
  const bool was_subscribed = func_ != nullptr;
  KeepSubscribed(on && HasWork(), func_, "FaceRegionComponent", GetEngine(), this,
                 [this](const algorithm::TFaceInfos* infos) { OnFaceInfos(infos); });
  if (was_subscribed && func_ == nullptr) faces_.Set({});
}

bool FaceRegionComponent::RenderStep(const SharedRef<RHITexture2D>& input,
                                     RHIRenderTarget& output) {
  return Draw(input, output, nullptr);
}

bool FaceRegionComponent::ChangesNothing() const { return !HasWork() || HeldFaces().rects.empty(); }

const char* FaceRegionComponent::WhyItChangesNothing() const {
  // Without strengths no face is looked for.
  if (!HasWork()) return kNoStrengths;
  return HeldFaces().rects.empty() ? kNoFaceFound : nullptr;
}

const FaceRegionComponent::Faces& FaceRegionComponent::HeldFaces() const {
  if (!planned_) {
    Faces& faces = planned_.emplace();
    faces.rects = faces_.Get(&faces.turns, &faces.lips, &faces.eyes);
  }
  return *planned_;
}

bool FaceRegionComponent::PlanDraw(SSize size, DrawReach& reach) {
  if (GetFlags() != 0) return false;
  Faces& faces = planned_.emplace();
  faces.rects = faces_.Get(&faces.turns, &faces.lips, &faces.eyes);
  if (!HasWork()) return true;
  for (size_t i = 0; i < faces.rects.size(); ++i) {
    const bool lips = faces.lips[i].size() == static_cast<size_t>(kLipPoints);
    const PixelBox box =
        RetouchBox(faces.rects[i], faces.turns[i], kAllSpots, lips ? faces.lips[i] : LipOutline{},
                   lips ? LipFeather(faces.lips[i], size) : 0.0f, size, faces.eyes[i]);
    reach.changes.push_back(box);
    reach.reads.push_back(Grown(box, kBlurReach, size));
  }
  return true;
}

bool FaceRegionComponent::Draw(const SharedRef<RHITexture2D>& input, RHIRenderTarget& output,
                               BeautyFilterComponent* filter, BeautyComposeComponent* compose) {
  Faces now;
  if (!planned_) now.rects = faces_.Get(&now.turns, &now.lips, &now.eyes);
  const std::vector<Rect>& faces = planned_ ? planned_->rects : now.rects;
  const std::vector<float>& turns = planned_ ? planned_->turns : now.turns;
  const std::vector<LipOutline>& lips = planned_ ? planned_->lips : now.lips;
  const std::vector<EyeOutlines>& eyes = planned_ ? planned_->eyes : now.eyes;
  last_boxes_.clear();
  if (GetDevice() == nullptr || !input) return false;
  // Without strengths no face is looked for.
  if (!HasWork()) {
    filter_to_take_ = nullptr;
    SetIdleReason(kNoStrengths);
    return false;
  }
  if (faces.empty()) {
    SetIdleReason(kNoFaceFound);
    BeautyFilterComponent* const to_take = std::exchange(filter_to_take_, nullptr);
    ReadyFacePrograms(input->GetSize(), output, filter != nullptr ? filter : to_take);
    return false;
  }
  filter_to_take_ = nullptr;
  SendFaceRects(*this, faces);
  SendFaceTurns(*this, turns);
  const SSize size = input->GetSize();
  SetUniform("u_texel", Vec2{1.0f / size.width, 1.0f / size.height});
  // The smoothing keeps hair as the filter's red tint does, by the same measure.
  SetUniform("u_hairDarkLuma", BeautyFilterComponent::kHairDarkLuma);
  SetUniform("u_bareSkin", BeautyFilterComponent::kBareSkin);
  SetUniform("u_beardHair", BeautyFilterComponent::kBeardHair);
  static const std::vector<std::string> kFeatherNames = ElementNames("u_lipFeather", kMaxFaces);
  static const std::vector<std::string> kLipNames = ElementNames("u_lips", kMaxFaces * kLipPoints);
  static const std::vector<std::string> kEyeNames = ElementNames("u_eyes", kMaxFaces * kEyePoints);
  static const std::vector<std::string> kEyeFeatherNames =
      ElementNames("u_eyeFeather", 2 * kMaxFaces);
  static const std::vector<std::string> kEyeOpenNames = ElementNames("u_eyeOpen", 2 * kMaxFaces);
  bool lipstick = false, brighten = false;
  const std::vector<RetouchSpot> spots = ActiveSpots(lipstick, brighten);
  // With a compose step taken in, the boxes hold its spots too; this step's shader keeps to
  // boxes of its own.
  std::vector<RetouchSpot> both;
  if (compose != nullptr) {
    bool unused = false, none = false;
    const FaceRegionComponent& other = *compose;
    both = spots;
    for (const RetouchSpot& spot : other.ActiveSpots(unused, none)) both.push_back(spot);
    SetUniform("u_intensity", compose->GetIntensity());
  }
  std::vector<PixelBox> own_boxes;
  std::vector<PixelBox> boxes;
  bool any_lips = false, any_eyes = false;
  std::vector<RetouchSpot> face_spots, face_both;
  for (size_t i = 0; i < faces.size(); ++i) {
    // Lipstick and teeth follow the lips' landmarks where the face has them.
    const bool on_lips = lipstick && lips[i].size() == static_cast<size_t>(kLipPoints);
    any_lips = any_lips || on_lips;
    const float feather = on_lips ? LipFeather(lips[i], size) : 0.0f;
    SetUniform(kFeatherNames[i], feather);
    for (int k = 0; on_lips && k < kLipPoints; ++k) {
      SetUniform(kLipNames[i * kLipPoints + k], lips[i][k]);
    }
    const LipOutline& outline = on_lips ? lips[i] : LipOutline{};
    // The eyes are brightened inside their outlines where the face has them, else on their spot.
    const bool on_eyes = brighten && eyes[i].size() == static_cast<size_t>(kEyePoints);
    any_eyes = any_eyes || on_eyes;
    const EyeWeights weights = on_eyes ? WeighEyes(eyes[i], size) : EyeWeights{};
    for (int e = 0; e < 2; ++e) {
      SetUniform(kEyeFeatherNames[2 * i + e], weights.feather[e]);
      SetUniform(kEyeOpenNames[2 * i + e], weights.open[e]);
    }
    for (int k = 0; on_eyes && k < kEyePoints; ++k) {
      SetUniform(kEyeNames[i * kEyePoints + k], eyes[i][k]);
    }
    const EyeOutlines& eye_outlines = on_eyes ? eyes[i] : EyeOutlines{};
    face_spots = spots;
    if (brighten && !on_eyes) face_spots.push_back(kEyes);
    own_boxes.push_back(
        RetouchBox(faces[i], turns[i], face_spots, outline, feather, size, eye_outlines));
    if (compose != nullptr) {
      face_both = both;
      if (brighten && !on_eyes) face_both.push_back(kEyes);
    }
    boxes.push_back(compose != nullptr ? RetouchBox(faces[i], turns[i], face_both, outline, feather,
                                                    size, eye_outlines)
                                       : own_boxes.back());
  }
  WriteDefines(any_lips, any_eyes, defines_);
  ShaderProgram* program = GetProgram(GetVertexShader(), GetFragmentShader(), defines_);
  if (program == nullptr) return false;
  // The colour stage of a filter taken in, in place of the copy round the faces: the filter's own
  // pass over the picture, which reads the faces' boxes from the retouched picture.
  BeautyPassStages stages;
  std::optional<BeautyFilterComponent::ColourStage> colour;
  ShaderProgram* colour_pass = nullptr;
  // A pass over an RGBA picture read texel for texel, the size of the output and unmirrored: the
  // filter's separable lookups alone become tables, which map the picture round the boxes in
  // memory and the boxes in the pass, alike.
  const bool whole = GetFlags() != 0 || !(output.GetSize() == size);
  // Masks that all lie outside the picture (the mouth of a face that the frame's bottom edge
  // cuts, for lipstick alone) change no pixel: the step draws nothing and says why, and a filter
  // taken in is drawn all the same.
  if (compose == nullptr && !whole &&
      std::all_of(boxes.begin(), boxes.end(), [](const PixelBox& box) { return box.IsEmpty(); })) {
    if (filter == nullptr) {
      SetIdleReason(kOutsidePicture);
      return false;
    }
    SetChangedNothing(kOutsidePicture);
  }
  bool tables = false;
  if (filter != nullptr) {
    colour.emplace(*filter, *this, stages);
    tables = !whole && GetYuvInput() == nullptr && colour->TakeTables(stages);
    stages.WriteDefines(colour_defines_);
    colour_pass = colour->Changes()
                      ? GetProgram(kDefaultVertexShader, kBeautyPassShader, colour_defines_)
                      : nullptr;
    if (colour->Changes() && colour_pass == nullptr) return false;
  }
  // A compose step taken in: its pass, which reads the faces' boxes from the retouched picture
  // as the colour stage does.
  if (compose != nullptr) {
    static_cast<FaceRegionComponent&>(*compose).WriteDefines(false, false, compose_defines_);
  }
  ShaderProgram* after = compose != nullptr
                             ? GetProgram(GetVertexShader(), GetFragmentShader(), compose_defines_)
                             : colour_pass;
  if (compose != nullptr && after == nullptr) return false;
  // A mirrored step, or one into a target of another size, draws over all of it.
  if (whole && after == nullptr) {
    return DrawOutputPass(*program, input, output, FlippedTexcoords());
  }
  ShaderProgram* copy = GetProgram(kDefaultVertexShader, kDefaultFragmentShader);
  if (copy == nullptr) return false;
  const PictureCut cut =
      whole ? PictureCut{{PixelBox{0, 0, size.width, size.height}}, {}} : CutPicture(boxes, size);
  bool drawn = true;
  // Unblended, the picture round the boxes is copied first, at a fraction of a draw's cost,
  // and the boxes drawn over the copy.
  const bool copies_round = !HasOutputBlend();
  if (after == nullptr) {
    // The shader over the faces' boxes, the picture copied round them.
    if (copies_round) {
      drawn = CopyPicture(input, output, cut.inside);
    } else {
      SampleInputExactly(true);
      DrawInBoxes(cut.outside, [&] { drawn = DrawOutputPass(*copy, input, output) && drawn; });
      SampleInputExactly(false);
    }
    DrawInBoxes(cut.inside, [&] { drawn = DrawOutputPass(*program, input, output) && drawn; });
    last_boxes_ = cut.inside;
    return drawn;
  }
  // The faces' boxes retouched into a picture of their own, then the pass after it over all of
  // the output, from that picture in the boxes and from the input round them: the colour stage
  // there too, and for a compose step, which changes nothing round the faces, a copy.
  const SharedRef<RHIRenderTarget> retouched = GetScratchTarget(size);
  if (!retouched) return false;
  if (whole) {
    drawn = DrawPass(*program, input, *retouched);
  } else if (compose != nullptr) {
    // The compose step's reach copied, then this step's shader over its own boxes.
    SampleInputExactly(true);
    DrawInBoxes(cut.inside, [&] { drawn = DrawPass(*copy, input, *retouched) && drawn; });
    SampleInputExactly(false);
    const PictureCut own = CutPicture(own_boxes, size);
    DrawInBoxes(own.inside, [&] { drawn = DrawPass(*program, input, *retouched) && drawn; });
  } else {
    DrawInBoxes(cut.inside, [&] { drawn = DrawPass(*program, input, *retouched) && drawn; });
  }
  ShaderProgram* round = colour_pass != nullptr ? colour_pass : copy;
  const bool copied = !whole && round == copy && copies_round;
  if (copied) drawn = CopyPicture(input, output, cut.inside) && drawn;
  // The tables map the picture round the boxes in memory before the boxes are drawn over it.
  const bool mapped =
      tables && round == colour_pass && copies_round &&
      MapPicture(input, output, colour->Tables(), whole ? std::span<const PixelBox>{} : cut.inside);
  SampleInputExactly(true);
  if (whole) {
    drawn = drawn && DrawOutputPass(*after, retouched->GetTexture(), output);
  } else {
    if (!copied && !mapped) {
      DrawInBoxes(cut.outside, [&] { drawn = DrawOutputPass(*round, input, output) && drawn; });
    }
    DrawInBoxes(cut.inside,
                [&] { drawn = DrawOutputPass(*after, retouched->GetTexture(), output) && drawn; });
  }
  SampleInputExactly(false);
  last_boxes_ = whole ? std::vector<PixelBox>{} : cut.inside;
  return drawn;
}

void FaceRegionComponent::ReadyFacePrograms(SSize size, const RHIRenderTarget& output,
                                            BeautyFilterComponent* filter) {
  bool lipstick = false, brighten = false;
  ActiveSpots(lipstick, brighten);
  // Faces whose lips and eyes the landmarks outline, as the face networks give them.
  WriteDefines(lipstick, brighten, defines_);
  const bool whole = GetFlags() != 0 || !(output.GetSize() == size);
  const bool yuv = GetYuvInput() != nullptr;
  // Once for each form of picture, and of the filter's stages that change its pass.
  const ReadiedFor form{
      filter != nullptr,
      whole,
      yuv,
      filter != nullptr && filter->IsSlotInUse(BeautyFilterComponent::kWhiteningSlot),
      filter != nullptr && filter->IsSlotInUse(BeautyFilterComponent::kLutSlot),
      filter != nullptr && filter->ShowsTone()};
  if (!readied_for_ || readied_for_->form != form || readied_for_->defines != defines_) {
    readied_for_ = Readied{form, defines_};
    MakeDrawObjects();
    GetProgram(GetVertexShader(), GetFragmentShader(), defines_);
    GetProgram(kDefaultVertexShader, kDefaultFragmentShader);
    if (filter != nullptr) {
      // The colour stage's pass, as Draw makes it.
      BeautyPassStages stages;
      BeautyFilterComponent::ColourStage colour(*filter, *this, stages);
      if (!whole && !yuv) colour.TakeTables(stages);
      stages.WriteDefines(colour_defines_);
      readied_for_->retouches_apart = colour.Changes();
      if (colour.Changes()) GetProgram(kDefaultVertexShader, kBeautyPassShader, colour_defines_);
    }
  }
  // The picture into which Draw then retouches the faces' boxes, before the colour stage's pass:
  // the engine's pool keeps it, free, from here on (until the pictures' size changes).
  if (readied_for_->retouches_apart) GetScratchTarget(size);
}

bool FaceRegionComponent::CanTakeCompose(const FaceRegionComponent& compose) const {
  if (Component::IsKindOf(this, BeautyComposeComponent::GetTypeId()) || GetFlags() != 0 ||
      compose.GetFlags() != 0 || !HasWork() || !compose.HasWork()) {
    return false;
  }
  std::vector<float> turns, compose_turns;
  const std::vector<Rect> faces = faces_.Get(&turns);
  return !faces.empty() && faces == compose.faces_.Get(&compose_turns) && turns == compose_turns;
}

bool FaceRegionComponent::CanFold(const RenderComponent& next) const {
  if (Component::IsKindOf(&next, BeautyComposeComponent::GetTypeId())) {
    return CanTakeCompose(static_cast<const FaceRegionComponent&>(next));
  }
  if (!Component::IsKindOf(&next, BeautyFilterComponent::GetTypeId())) return false;
  const auto& filter = static_cast<const BeautyFilterComponent&>(next);
  if (!filter.MayChangePicture()) return true;
  // A filter that draws is taken in while this step draws too, neither is mirrored, and the
  // filter's red tint, which follows the faces' skin, is off.
  const bool takes =
      filter.GetSkinRed() == 0 && filter.GetFlags() == 0 && GetFlags() == 0 && HasWork();
  const bool faces = !faces_.Get().empty();
  // Without a face the filter draws alone; its colour stage joins this step's draw once one is
  // found, which the draw without a face readies.
  filter_to_take_ = takes && !faces ? const_cast<BeautyFilterComponent*>(&filter) : nullptr;
  return takes && faces;
}

bool FaceRegionComponent::RenderStepFolded(const SharedRef<RHITexture2D>& input,
                                           RenderComponent& next, RHIRenderTarget& output) {
  if (!CanFold(next)) return false;
  if (Component::IsKindOf(&next, BeautyComposeComponent::GetTypeId())) {
    // The faces may have gone since the fold was chosen: then the compose step draws alone.
    auto& compose = static_cast<BeautyComposeComponent&>(next);
    return Draw(input, output, nullptr, &compose) || compose.RenderStep(input, output);
  }
  auto& filter = static_cast<BeautyFilterComponent&>(next);
  if (!filter.MayChangePicture()) return RenderStep(input, output);
  // The faces may have gone since the fold was chosen: then the filter draws alone.
  return Draw(input, output, &filter) || filter.RenderStep(input, output);
}

FaceBuffingComponent::FaceBuffingComponent(const std::shared_ptr<algorithm::AlgEngine>& alg_engine)
    : FaceRegionComponent(alg_engine) {
  for (const char* name : {"u_Pouch", "u_NasolabialFolds", "u_WhiteTeeth", "u_Lipstick", "u_Blush",
                           "u_LipstickGlossParam", "u_LipstickBrightnessParam", "u_BrightenEye",
                           "u_Neck", "u_Forehead"}) {
    SetValue(name, 0);
  }
  SetLipstickColorParam(lip_colour_);
  SetEnabled(false);
}

void FaceBuffingComponent::SetValue(const char* name, float value) {
  values_[name] = value;
  SetUniform(name, value);
  UpdateSubscription(IsEnabled());
}

float FaceBuffingComponent::GetValue(const char* name) const {
  const auto found = values_.find(name);
  return found == values_.end() ? 0.0f : found->second;
}

void FaceBuffingComponent::SendSmoothing() {
  const float overall = std::max(overall_[0], overall_[1]);
  SetValue("u_Pouch", std::max(eye_bags_, overall));
  SetValue("u_NasolabialFolds", std::max(folds_, overall));
}

void FaceBuffingComponent::SetEyeBags(float value) {
  eye_bags_ = value;
  SendSmoothing();
}

void FaceBuffingComponent::SetNasolabialFolds(float value) {
  folds_ = value;
  SendSmoothing();
}

void FaceBuffingComponent::SetOverall(float first, float second) {
  overall_[0] = first;
  overall_[1] = second;
  SendSmoothing();
}

void FaceBuffingComponent::SetLipstickColorParam(const Vec4& rgba) {
  lip_colour_ = rgba;
  SetUniform("u_LipstickColorParam", rgba);
}

std::vector<RetouchSpot> FaceBuffingComponent::ActiveSpots(bool& lipstick, bool& eyes) const {
  const struct {
    const char* name;
    RetouchSpot spot;
  } kSpots[] = {{"u_Pouch", kEyeBags}, {"u_NasolabialFolds", kFolds}, {"u_Forehead", kForehead},
                {"u_Neck", kNeck},     {"u_WhiteTeeth", kMouth},      {"u_Lipstick", kMouth},
                {"u_Blush", kCheeks}};
  std::vector<RetouchSpot> spots;
  for (const auto& [name, spot] : kSpots) {
    if (GetValue(name) > 0) spots.push_back(spot);
  }
  lipstick = GetValue("u_Lipstick") > 0 || GetValue("u_WhiteTeeth") > 0;
  eyes = GetValue("u_BrightenEye") > 0;
  return spots;
}

void FaceBuffingComponent::WriteDefines(bool lips, bool eyes, std::string& defines) const {
  defines.clear();
  if (GetValue("u_Pouch") > 0 || GetValue("u_NasolabialFolds") > 0 || GetValue("u_Forehead") > 0 ||
      GetValue("u_Neck") > 0) {
    defines += "#define RETOUCH_SMOOTH 1\n";
  }
  if (lips) defines += "#define RETOUCH_LIPS 1\n";
  if (eyes) defines += "#define RETOUCH_EYES 1\n";
}

bool FaceBuffingComponent::HasWork() const {
  for (const auto& [name, value] : values_) {
    if (name != "u_LipstickGlossParam" && name != "u_LipstickBrightnessParam" && value > 0) {
      return true;
    }
  }
  return false;
}

BeautyComposeComponent::BeautyComposeComponent(
    const std::shared_ptr<algorithm::AlgEngine>& alg_engine)
    : FaceRegionComponent(alg_engine) {
  SetEnabled(false);
}

std::vector<RetouchSpot> BeautyComposeComponent::ActiveSpots(bool& lipstick, bool& eyes) const {
  lipstick = false;
  eyes = false;
  return {kWholeFace};
}

void BeautyComposeComponent::SetComposeEnabled(bool enabled) {
  own_ = enabled;
  Refresh();
}

void BeautyComposeComponent::SetFaceBuffingEnabled(bool enabled) {
  face_buffing_ = enabled;
  Refresh();
}

void BeautyComposeComponent::SetIntensity(float intensity) {
  intensity_ = intensity;
  SetUniform("u_intensity", intensity);
  Refresh();
}

void BeautyComposeComponent::Refresh() {
  SetEnabled(own_ && face_buffing_ && intensity_ > kMinIntensity);
}

ArWritingComponent::ArWritingComponent(const std::shared_ptr<algorithm::AlgEngine>& alg_engine)
    : AlgLink(alg_engine) {
  SetPipeline(kDefaultVertexShader, "ArWriting.frag.bellis");
  SetUniform("u_color", Vec4{1, 1, 1, 1});
  SetRenderMode(0);
  SetEnabled(false);
}

ArWritingComponent::~ArWritingComponent() { UnsubscribeOwner(this); }

void ArWritingComponent::OnEnabledChanged(bool enabled) {
  // The record is a view of the detector's live list: the pen points are copied here.
  KeepSubscribed(
      enabled, func_, "ArWritingComponent", GetEngine(), this,
      [this](SharedRef<algorithm::ArWritingData> strokes) {
        if (!strokes) return;
        const std::vector<float> pens = strokes->GetPenPoints(false, false, false);
        const std::vector<int32_t> downs = strokes->GetPenDownFlags();
        const std::vector<int32_t> starts = strokes->GetStrokeStartFlags();
        const std::vector<int32_t> tracks = strokes->GetTrackIds();
        for (size_t i = 0;
             i < tracks.size() && 2 * i + 1 < pens.size() && i < downs.size() && i < starts.size();
             ++i) {
          AddPoint(tracks[i], {pens[2 * i], pens[2 * i + 1]}, downs[i] != 0, starts[i] != 0);
        }
      });
}

void ArWritingComponent::SetRenderMode(int mode) {
  render_mode_ = mode;
  SetUniform("renderMode", mode);
}

void ArWritingComponent::AddPoint(int track, const Vec2& point, bool pen_down, bool starts) {
  std::lock_guard lock(mutex_);
  Track& t = tracks_[track];
  if (pen_down) {
    if (starts || !t.pen_down || t.lines.empty()) t.lines.emplace_back();
    t.lines.back().push_back(point);
  }
  t.pen_down = pen_down;
}

void ArWritingComponent::Clear() {
  std::lock_guard lock(mutex_);
  tracks_.clear();
}

size_t ArWritingComponent::GetLineCount() const {
  std::lock_guard lock(mutex_);
  size_t count = 0;
  for (const auto& [id, track] : tracks_) count += track.lines.size();
  return count;
}

bool ArWritingComponent::RenderStep(const SharedRef<RHITexture2D>& input, RHIRenderTarget& output) {
  if (GetDevice() == nullptr || !input) return false;
  const SSize size = input->GetSize();
  positions_.clear();
  texcoords_.clear();
  {
    std::lock_guard lock(mutex_);
    const float half = width_ / 2;
    for (const auto& [id, track] : tracks_) {
      for (const auto& line : track.lines) {
        for (size_t i = 1; i < line.size(); ++i) {
          const Vec2 a = line[i - 1], b = line[i];
          const float length = Vec2::Distance(a, b);
          if (length <= 0) continue;
          // A quad of the stroke's width along the segment, in pixels, then in -1..1.
          const float nx = -(b.y - a.y) / length * half, ny = (b.x - a.x) / length * half;
          const Vec2 corners[] = {{a.x + nx, a.y + ny},
                                  {a.x - nx, a.y - ny},
                                  {b.x + nx, b.y + ny},
                                  {b.x - nx, b.y - ny}};
          const float across[] = {1, -1, 1, -1};
          for (int k : {0, 1, 2, 1, 3, 2}) {
            positions_.push_back(corners[k].x / size.width * 2 - 1);
            positions_.push_back(corners[k].y / size.height * 2 - 1);
            texcoords_.push_back(0);
            texcoords_.push_back(across[k]);
          }
        }
      }
    }
  }
  if (positions_.empty()) return false;
  ShaderProgram* program = GetPipelineProgram();
  ShaderProgram* copy = GetProgram(kDefaultVertexShader, kDefaultFragmentShader);
  if (program == nullptr || copy == nullptr || !DrawPass(*copy, input, output)) return false;
  SetBlendFunc({0x0001, 0x0303});  // Premultiplied source over: GL_ONE, GL_ONE_MINUS_SRC_ALPHA.
  ApplyBlend(true);
  UseProgram(*program, nullptr, Mat4::Identity(), 1.0f);
  DrawTriangles(*program, positions_, 2, texcoords_, {});
  return true;
}

}  // namespace bellis
