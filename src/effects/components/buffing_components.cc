#include "effects/components/buffing_components.h"

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <string>

#include "effects/scene/engine.h"

namespace bellis {
namespace {

constexpr const char* kBlurShader = "BuffingBlur.frag.bellis";
constexpr const char* kHalfSizeShader = "HalfSize.frag.bellis";

std::string BlurDefines() {
  return "#define BLUR_REACH " + std::to_string(SkinBuffingComponent::kBlurReach) +
         "\n#define BLUR_SIGMA " + std::to_string(SkinBuffingComponent::kBlurSigma) +
         "\n#define DETAIL_SIGMA " + std::to_string(SkinBuffingComponent::kDetailSigma) + "\n";
}

}  // namespace

SkinBuffingComponent::SkinBuffingComponent(const std::shared_ptr<algorithm::AlgEngine>& alg_engine)
    : AlgLink(alg_engine), blur_defines_(BlurDefines()) {
  SetPipeline(kDefaultVertexShader, kBeautyPassShader);
}

SkinBuffingComponent::~SkinBuffingComponent() { UnsubscribeOwner(this); }

void SkinBuffingComponent::SetSmoothStrength(float strength) {
  smooth_ = std::clamp(strength, 0.0f, 1.0f);
  // Subscribed at once, so that the faces of the next frame are found before it is drawn.
  FollowFaces(smooth_ > kBlurThreshold);
}

void SkinBuffingComponent::FollowFaces(bool on) {
  KeepSubscribed(on, faces_func_, "SkinBuffingComponent", GetEngine(), this,
                 [this](const algorithm::TFaceInfos* infos) { skin_.OnFaceInfos(infos); });
  if (!on) skin_.OnFaceInfos(nullptr);
}

void SkinBuffingComponent::SetSharpenStrength(float strength) {
  sharpen_ = std::clamp(strength, 0.0f, 1.0f);
}

namespace {

// Runs `draw` with the scissor on `box` when given, or as it is (a template, so that a frame
// without faces builds no function object on the heap).
template <typename Draw>
bool DrawInBox(const PixelBox* box, const Draw& draw) {
  if (box == nullptr) return draw();
  bool drawn = false;
  DrawInBoxes({box, 1}, [&] { drawn = draw(); });
  return drawn;
}

}  // namespace

bool SkinBuffingComponent::DrawHalfSize(const YuvPicture& picture, SSize half,
                                        RHIRenderTarget& output, const PixelBox* box) {
  half_defines_.clear();
  picture.AppendDefines(half_defines_);
  ShaderProgram* program = GetProgram(kDefaultVertexShader, kHalfSizeShader, half_defines_);
  if (program == nullptr) return false;
  // The margins lie outside the picture, where reading it gives its edge columns.
  const float margin = static_cast<float>(kBlurReach) / half.width;
  // Where the picture is twice the half size, each of the four reads lies on a luma texel's
  // centre (or beyond the edge, where the edge texel repeats); chroma stays filtered.
  const SSize full = picture.luma->GetSize();
  SampleInputExactly(full.width == 2 * half.width && full.height == 2 * half.height);
  SetPictureChroma(&picture);
  const bool drawn = DrawInBox(box, [&] {
    return DrawPass(*program, picture.luma, output, {-margin, 0, 1 + margin, 1});
  });
  SetPictureChroma(nullptr);
  SampleInputExactly(false);
  return drawn;
}

SharedRef<RHITexture2D> SkinBuffingComponent::BlurAtHalfSize(
    const SharedRef<RHITexture2D>& input, SharedRef<RHIRenderTarget> (&targets)[2],
    const PixelBox* reach, bool beard) {
  const SSize size = input->GetSize();
  const SSize half{std::max(1, size.width / 2), std::max(1, size.height / 2)};
  // Where each pass must hold its result: the second one where the full-size pass reads it over
  // `reach` (filtered, a texel beyond), the first one kBlurReach rows beyond that, which the
  // second reads, and the copy as far again across, which the first reads.
  PixelBox boxes[3];
  if (reach != nullptr) {
    const PixelBox at_half{reach->x0 / 2, reach->y0 / 2, (reach->x1 + 1) / 2, (reach->y1 + 1) / 2};
    boxes[2] = Grown(at_half, 2, half);
    boxes[1] = Grown(boxes[2], kBlurReach + 2, half);
    const PixelBox wide = Grown(boxes[1], kBlurReach + 2, half);
    boxes[0] = {wide.x0 + kBlurReach, wide.y0, wide.x1 + kBlurReach, wide.y1};
  }
  targets[0] = GetScratchTarget(half);
  targets[1] = GetScratchTarget(half);
  ShaderProgram* blur = GetProgram(kDefaultVertexShader, kBlurShader, blur_defines_);
  if (!targets[0] || !targets[1] || blur == nullptr) return nullptr;
  // The first direction reads an RGB input itself: a tap at the centre of a half-size pixel
  // samples the mean of its four pixels, and a tap beyond the left or right edge the mean of the
  // edge column's two pixels there. A YUV input is first copied to half size, kBlurReach pixels
  // wider on either side so as to hold those edge values, each of the four pixels converted on
  // its own: the mean of pixels clipped to RGB's range is not the mean's clip.
  SharedRef<RHITexture2D> first = input;
  Vec2 first_step{1.0f / half.width, 0};
  std::array<float, 4> first_st = {0, 0, 1, 1};
  SharedRef<RHIRenderTarget> copy;
  const int width = half.width + 2 * kBlurReach;
  if (const YuvPicture* yuv = GetYuvInput()) {
    copy = GetScratchTarget({width, half.height});
    if (!copy || !DrawHalfSize(*yuv, half, *copy, reach != nullptr ? &boxes[0] : nullptr)) {
      return nullptr;
    }
  } else if (!beard && reach == nullptr && size.width == 2 * half.width &&
             size.height == 2 * half.height) {
    // Over the whole picture an RGB input twice the half size is copied to half size as well, by
    // the same filtered reads (the mean of each four pixels, and of the edge column's two beyond
    // it), so that the first direction's taps each read one texel: in about half the time, to
    // the same 8-bit values, the weights of each read being halves (at other sizes they are
    // not, and a copy could round them otherwise). The copy's alpha is not a block contrast,
    // which only a face's beard part reads: with a face (drawn whole into an output of another
    // size) the first direction reads the picture itself.
    copy = GetScratchTarget({width, half.height});
    ShaderProgram* program = GetProgram(kDefaultVertexShader, kDefaultFragmentShader);
    const float margin = static_cast<float>(kBlurReach) / half.width;
    if (!copy || program == nullptr ||
        !DrawPass(*program, input, *copy, {-margin, 0, 1 + margin, 1})) {
      return nullptr;
    }
  }
  if (copy) {
    first = copy->GetTexture();
    first_step.x = 1.0f / width;
    first_st[0] = static_cast<float>(kBlurReach) / width;
    first_st[2] = static_cast<float>(kBlurReach + half.width) / width;
  }
  const struct {
    const SharedRef<RHITexture2D>& source;
    Vec2 step;
    std::array<float, 4> st;
    // Read at texel centres: the copy, and the half-size picture of the second direction.
    bool exact;
    // The second direction adds its texture measure to the first's.
    bool add_detail;
    RHIRenderTarget& output;
    const PixelBox* box;
  } passes[] = {
      {first, first_step, first_st, copy != nullptr, false, *targets[0],
       reach != nullptr ? &boxes[1] : nullptr},
      {targets[0]->GetTexture(),
       {0, 1.0f / half.height},
       {0, 0, 1, 1},
       true,
       true,
       *targets[1],
       reach != nullptr ? &boxes[2] : nullptr},
  };
  SetUniform("u_rangeSigma", kRangeSigma);
  SetUniform("u_detailGain", kDetailGain);
  for (const auto& pass : passes) {
    SetUniform("u_step", pass.step);
    SetUniform("u_addDetail", pass.add_detail ? 1 : 0);
    // The first direction weighs the picture's 2 x 2 blocks: a copy holds their contrast.
    SetUniform("u_blockInAlpha", !pass.add_detail && copy != nullptr ? 1 : 0);
    SetUniform("u_pictureSt", Vec4{pass.st[0], pass.st[1], pass.st[2], pass.st[3]});
    SampleInputExactly(pass.exact);
    const bool drawn =
        DrawInBox(pass.box, [&] { return DrawPass(*blur, pass.source, pass.output, pass.st); });
    SampleInputExactly(false);
    if (!drawn) return nullptr;
  }
  return targets[1]->GetTexture();
}

bool SkinBuffingComponent::IsDrawing() const {
  return GetDevice() != nullptr && (smooth_ > kBlurThreshold || sharpen_ > 0);
}

bool SkinBuffingComponent::RenderStep(const SharedRef<RHITexture2D>& input,
                                      RHIRenderTarget& output) {
  return Draw(input, nullptr, output);
}

bool SkinBuffingComponent::CanFold(const RenderComponent& next) const {
  if (!IsDrawing() || !Component::IsKindOf(&next, BeautyFilterComponent::GetTypeId())) {
    return false;
  }
  return static_cast<const BeautyFilterComponent&>(next).GetFlags() == 0;
}

bool SkinBuffingComponent::RenderStepFolded(const SharedRef<RHITexture2D>& input,
                                            RenderComponent& next, RHIRenderTarget& output) {
  if (!CanFold(next)) return false;
  return Draw(input, &static_cast<BeautyFilterComponent&>(next), output);
}

bool SkinBuffingComponent::Draw(const SharedRef<RHITexture2D>& input, BeautyFilterComponent* filter,
                                RHIRenderTarget& output) {
  if (GetDevice() != nullptr && !IsDrawing()) {
    SetIdleReason(smooth_ > 0 ? "its smoothing of at most 0.01 is too weak to draw"
                              : "its strengths are all 0");
  }
  if (!IsDrawing() || !input) return false;
  const bool smoothing = smooth_ > kBlurThreshold;
  BeautyPassStages stages;
  stages.mix = smoothing;
  stages.skin_only = smoothing && IsSkinOnly();
  stages.sharpen = sharpen_ > 0;
  const SSize size = input->GetSize();
  // Both modes hold the smoothing to the skin of the faces found; with no face found, the skin
  // mode smooths by colour alone and the surface mode every surface.
  FollowFaces(smoothing);
  PixelBox reach;
  stages.face_mask = smoothing && skin_.Send(*this, GetDevice(), size, &reach);
  // A rehearsal of the passes over faces alone puts a picture without a face in place as it
  // came, and draws over a face without the blur.
  const bool passes_only = GetEngine() != nullptr && GetEngine()->FacePassesOnly();
  if (passes_only && !stages.face_mask) {
    FaceSkinMask::Clear(*this);
    return CopyPicture(input, output);
  }
  // The blur reads the mask only with a face; without one it is given an empty mask, so that
  // it is one program to the renderer whether a face is found or not.
  if (smoothing && !stages.face_mask) skin_.SendEmpty(*this, GetDevice(), size);
  // The faces' skin in a box: the mix is drawn there, and the rest of the picture without it (a
  // target of another size takes the pass over all of it).
  const bool boxed = stages.face_mask && output.GetSize() == size;
  SetUniform("u_texel", Vec2{1.0f / size.width, 1.0f / size.height});
  // The half-size copy and the blur measure the picture's blocks by these.
  SetUniform("u_darkLuma", kDarkLuma);
  SetUniform("u_beard", stages.face_mask ? 1 : 0);
  SetUniform("u_beardGain", kBeardGain);
  SharedRef<RHIRenderTarget> targets[2];
  const bool blurs = smoothing && !(boxed && reach.IsEmpty());
  SharedRef<RHITexture2D> blurred;
  if (blurs && passes_only) {
    // Of the blur's size and kind, left as the cache holds it.
    targets[1] = GetScratchTarget({std::max(1, size.width / 2), std::max(1, size.height / 2)});
    if (targets[1]) blurred = targets[1]->GetTexture();
  } else if (blurs) {
    blurred = BlurAtHalfSize(input, targets, boxed ? &reach : nullptr, stages.face_mask);
  }
  if (blurs && !blurred) return false;
  std::optional<BeautyFilterComponent::ColourStage> colour;
  if (filter != nullptr) colour.emplace(*filter, *this, stages);
  // The stages that a face would be drawn with, whose programs a picture without one builds.
  const bool readies_faces = smoothing && !stages.face_mask && !passes_only;
  BeautyPassStages face_stages = stages;
  face_stages.face_mask = true;
  // Round the faces' box, a pass of no stage but the mix, which is nothing there, gives back the
  // picture as it came: a copy, done at a fraction of a draw's cost, before the box is drawn.
  // Separable lookups over an RGBA picture read at its texel centres become tables, in both
  // passes; round the box, where they are the only stage, they map the picture round the box in
  // memory before the box is drawn over it, where the output takes it as it is.
  BeautyPassStages round = stages.OutsideFaces();
  const bool plain_round = boxed && GetYuvInput() == nullptr && !HasOutputBlend();
  const bool copies_round =
      plain_round && !round.sharpen && !round.lut[0] && !round.lut[1] && !round.tone;
  const bool exact_rgba = colour && GetYuvInput() == nullptr && output.GetSize() == size;
  const bool round_tables = boxed && !copies_round && exact_rgba && colour->TakeTables(round);
  if (exact_rgba) colour->TakeTables(stages);
  stages.WriteDefines(defines_);
  round.WriteDefines(outside_defines_);
  if (GetYuvInput() != nullptr) {
    GetYuvInput()->AppendDefines(defines_);
    GetYuvInput()->AppendDefines(outside_defines_);
  }
  ShaderProgram* pass = GetProgram(kDefaultVertexShader, kBeautyPassShader, defines_);
  const bool maps_round = plain_round && round_tables && !round.sharpen && pass != nullptr &&
                          MapPicture(input, output, colour->Tables(), {&reach, 1});
  const bool redraws_round = copies_round || maps_round;
  ShaderProgram* outside = boxed && !redraws_round ? GetProgram(kDefaultVertexShader,
                                                                kBeautyPassShader, outside_defines_)
                                                   : nullptr;
  SetUniform("u_smooth", smoothing ? smooth_ : 0.0f);
  SetUniform("u_flatDetail", kFlatDetail);
  SetUniform("u_edgeDetail", kEdgeDetail);
  SetUniform("u_sharpen", sharpen_);
  SetUniformTexture("u_blurred", blurred);
  bool drawn = pass != nullptr && (!boxed || redraws_round || outside != nullptr);
  if (drawn && copies_round) drawn = CopyPicture(input, output, {&reach, 1});
  // The pass reads the picture at texel centres only (its own and its four neighbours'); the
  // half-size blur and the lookups stay filtered.
  SampleInputExactly(output.GetSize() == size);
  SetPictureChroma(GetYuvInput());
  if (drawn && redraws_round) {
    DrawInBoxes({&reach, 1}, [&] { drawn = DrawOutputPass(*pass, input, output) && drawn; });
  } else if (drawn && boxed) {
    const PictureCut cut = CutPicture({&reach, 1}, size);
    DrawInBoxes(cut.outside, [&] { drawn = DrawOutputPass(*outside, input, output) && drawn; });
    DrawInBoxes(cut.inside, [&] { drawn = DrawOutputPass(*pass, input, output) && drawn; });
  } else if (drawn) {
    drawn = DrawOutputPass(*pass, input, output);
  }
  SetPictureChroma(nullptr);
  SampleInputExactly(false);
  if (drawn && readies_faces) {
    ReadyFacePrograms(face_stages, colour ? &*colour : nullptr, output.GetSize() == size);
  }
  SetUniformTexture("u_blurred", nullptr);
  FaceSkinMask::Clear(*this);
  return drawn;
}

void SkinBuffingComponent::ReadyFacePrograms(BeautyPassStages face,
                                             BeautyFilterComponent::ColourStage* colour,
                                             bool same_size) {
  // The programs follow from the stages and the form of the input and output alone, which the
  // pass without a face has written into its defines.
  const bool blends = HasOutputBlend();
  if (faces_readied_ && faces_readied_->defines == defines_ &&
      faces_readied_->same_size == same_size && faces_readied_->blends == blends) {
    return;
  }
  faces_readied_ = ReadiedFor{defines_, same_size, blends};
  // The copy or the map round the faces' box reads the picture through a framebuffer.
  MakeDrawObjects();
  // As Draw chooses them with a face found: the masked pass over the faces' box, and round it a
  // copy, a map in memory or the pass without the mix.
  const YuvPicture* yuv = GetYuvInput();
  BeautyPassStages round = face.OutsideFaces();
  const bool plain_round = same_size && yuv == nullptr && !blends;
  const bool copies_round =
      plain_round && !round.sharpen && !round.lut[0] && !round.lut[1] && !round.tone;
  const bool exact_rgba = colour != nullptr && yuv == nullptr && same_size;
  const bool round_tables = same_size && !copies_round && exact_rgba && colour->TakeTables(round);
  if (exact_rgba) colour->TakeTables(face);
  const bool maps_round = plain_round && round_tables && !round.sharpen;
  std::string defines;
  face.WriteDefines(defines);
  if (yuv != nullptr) yuv->AppendDefines(defines);
  GetProgram(kDefaultVertexShader, kBeautyPassShader, defines);
  if (same_size && !copies_round && !maps_round) {
    round.WriteDefines(defines);
    if (yuv != nullptr) yuv->AppendDefines(defines);
    GetProgram(kDefaultVertexShader, kBeautyPassShader, defines);
  }
}

}  // namespace bellis
