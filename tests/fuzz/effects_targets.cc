// Effect packages are downloaded, so their "material.json", their action trees, the makeup
// folders' "config" files and every picture they hold are outside input.

#include <GLES3/gl3.h>
#include <rapidjson/document.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <tuple>

#include "effects/base/file_util.h"
#include "effects/base/image.h"
#include "effects/components/beauty_filter_component.h"
#include "effects/components/image_component.h"
#include "effects/components/makeup_components.h"
#include "effects/components/shape_components.h"
#include "effects/media/beauty_media_engine.h"
#include "effects/media/media_ai_sticker.h"
#include "effects/rhi/rhi_device.h"
#include "effects/scene/engine.h"
#include "fuzz/fuzz_targets.h"
#include "inference/aai/face/aai_face_shape_beauty.h"
#include "support/files.h"
#include "support/jpeg_files.h"
#include "vision/framework/alg_engine.h"
#include "vision/framework/alg_result.h"

namespace nexo::test {
namespace {

using bellis::MakeRef;
using bellis::SharedRef;

// Steps of a loaded tree: a frame, a long stall and a huge jump of the clock.
constexpr float kSteps[] = {0.016f, 0.5f, 3.0f, 1e6f};

const TempDir& ScratchDir() {
  static const TempDir dir;
  return dir;
}

// A file of the scratch folder under one of two names by turns, so that readers which skip a
// name they have already read see every input.
std::string AlternateName(const std::string& stem, const std::string& extension) {
  static int turn = 0;
  return stem + std::to_string(turn++ % 2) + extension;
}

struct StaticEngine {
  bellis::Engine engine{false};
  std::shared_ptr<bellis::algorithm::AlgEngine> alg = bellis::algorithm::AlgEngine::Create(&engine);
  SharedRef<bellis::Camera> camera = MakeRef<bellis::Camera>(&engine);
};

StaticEngine& Engine() {
  static StaticEngine engine;
  return engine;
}

// A GL engine over the software renderer; made once, since making one costs far more than a run.
bellis::Engine& GlEngine() {
  static bellis::Engine* const engine = [] {
    auto* made = new bellis::Engine(false);
    if (!made->InitRHI(true)) std::abort();
    return made;
  }();
  return *engine;
}

void ReadPackage(std::span<const uint8_t> input) {
  const std::string dir = ScratchDir().File("package");
  WriteBytes(dir + "/material.json", input);
  StaticEngine& engine = Engine();
  bellis::MaterialInfo info;
  if (!bellis::MediaAISticker::Parse(&engine.engine, engine.alg, dir, info, engine.camera)) return;
  for (const float step : kSteps) info.root->Update(step);
}

std::vector<Bytes> PackageSeeds() {
  return {
      ToBytes(R"({"type":"sticker","modules":[{"module":"Sticker","id":"crown",)"
              R"("position":[12.5,-3],"opacity":200,"rotation":-450,"scale":[2,3],"zorder":7,)"
              R"("fps":25,"blendtype":3,"images":["a.png","b/c.png"],"segment":1,)"
              R"("play":{"type":"times","times":2},"follow":{"type":"fixed_anchor","part":3,)"
              R"("fitMode":1},"trigger":{"triggerType":"face","triggerName":"MOBILE_MOUTH_AH"},)"
              R"("animation":{"action":"FadeIn","duration":1},)"
              R"("start":{"actionType":"gesture","action":"HAND_OK","animation":)"
              R"({"action":"MoveBy","duration":0.5,"deltaPosition":[1,1]}},)"
              R"("end":{"animation":{"action":"FadeOut","duration":0.25}}},)"
              R"({"module":"Sticker","follow":{"type":"face_rig","part":2},)"
              R"("play":{"type":"duration","duration":2.5},"images":["d.png"]}]})"),
      ToBytes(R"({"type":"effect","modules":[{"module":"ColorFilter","path":"lut.png",)"
              R"("intensity":0.8},{"module":"BeautyMakeup.3","fps":12,"images":["lip.png"],)"
              R"("blendType":2,"womanMakeupAlpha":0.9,"manMakeupAlpha":0.4},)"
              R"({"module":"Sticker","follow":{"type":"hand_rig"},"images":["h.png"]}]})"),
      // Frame stickers, which draw without a face: a strip of two pictures, moved and turned.
      ToBytes(R"({"type":"sticker","modules":[{"module":"Sticker","id":"strip","fps":30,)"
              R"("images":["a.png","d.png"],"position":[4,3],"scale":[1.5,0.5],"rotation":30,)"
              R"("opacity":180,"blendtype":1,"animation":{"action":"Spawn","actionList":[)"
              R"({"action":"MoveBy","duration":0.02,"deltaPosition":[3,2]},)"
              R"({"action":"RotateBy","duration":0.02,"eulerAngle":[0,0,90]}]}},)"
              R"({"module":"Sticker","images":["b/c.png"],"position":[-2,20],"zorder":-1}]})"),
  };
}

void ReadActionTree(std::span<const uint8_t> input) {
  rapidjson::Document document;
  document.Parse<rapidjson::kParseIterativeFlag>(reinterpret_cast<const char*>(input.data()),
                                                 input.size());
  if (document.HasParseError()) return;
  StaticEngine& engine = Engine();
  SharedRef<bellis::FiniteTimeComponent> action =
      bellis::MediaAISticker::ParseAction(document, &engine.engine);
  if (!action) return;
  auto node = MakeRef<bellis::Node>(&engine.engine, 0);
  node->AddComponent(action);
  for (const float step : kSteps) node->Update(step);
}

std::vector<Bytes> ActionTreeSeeds() {
  return {
      ToBytes(R"({"action":"Sequene","actionList":[{"action":"Delay","duration":0.2},)"
              R"({"action":"Spawn","actionList":[{"action":"MoveTo","duration":1,)"
              R"("dstPosition":[3,4]},{"action":"FadeFromTo","duration":0.5,"fromOpacity":0,)"
              R"("toOpacity":255},{"action":"ScaleBy","duration":0.7,"scale":[2,2,1]}]},)"
              R"({"action":"Repeat","repeatNum":3,"actionList":[{"action":"RotateBy",)"
              R"("duration":0.1,"eulerAngle":[0,0,90]}]}]})"),
      ToBytes(R"({"action":"Repeat","actionList":[{"action":"Sequene","actionList":[)"
              R"({"action":"MoveFromTo","duration":0.3,"startPosition":[0,0],)"
              R"("dstPosition":[1,1]},{"action":"FadeTo","duration":0.2,"opacity":9},)"
              R"({"action":"ScaleTo","duration":0.1,"scale":[1,1,1]},)"
              R"({"action":"RotateTo","duration":0.1,"eulerAngle":[1,2,3]},)"
              R"({"action":"FadeOut","duration":0.4}]}]})"),
  };
}

// A media engine that finds its files beside the effects' resources, with its basic steps, kept
// for the life of the process.
bellis::BeautyMediaEngine* KeptMediaEngine() {
  SharedRef<bellis::BeautyMediaEngine> made = bellis::BeautyMediaEngine::Create(false);
  made->GetMediaEngine()->GetFileUtil()->SetSearchRoot(
      std::filesystem::path(NEXO_EFFECTS_RESOURCE_DIR).parent_path().string());
  if (!made->Init(true)) std::abort();
  made->InitBasicNode();
  made->Retain();
  return made.get();
}

// A media engine with its makeup step, made once.
bellis::BeautyMediaEngine& MakeupEngine() {
  static bellis::BeautyMediaEngine* const media = [] {
    bellis::BeautyMediaEngine* const made = KeptMediaEngine();
    made->SetBeautyType(bellis::kBeautyMakeup, true, false, 0);
    return made;
  }();
  return *media;
}

// The "config" of a folder of layered makeup, for eye shadow, the eyebrows (which also takes a
// deformation style from the first picture's name) and eyelash.
void ReadMakeupConfig(std::span<const uint8_t> input) {
  const std::string folder = ScratchDir().File(AlternateName("shadow", ".3.0.mk"));
  WriteBytes(folder + "/config", input);
  bellis::BeautyMediaEngine& media = MakeupEngine();
  for (const int part : {3, 5, 9}) {
    media.SetMakeup(part, {folder}, 0, 20);
    media.SetMakeupAlpha(part, true, 0.5f);
  }
  for (const int part : {3, 5, 9}) media.SetMakeup(part, {}, 0, 20);
}

std::vector<Bytes> MakeupConfigSeeds() {
  return {ToBytes("first.0.png\nsecond.1.png\n"), ToBytes("a/b.12.png\r\n\r\nc.2.png")};
}

// A picture as the sticker and makeup components load it, uploaded as a texture.
void ReadPicture(std::span<const uint8_t> input) {
  const std::string path = ScratchDir().File("picture.png");
  WriteBytes(path, input);
  const auto files = MakeRef<bellis::FileUtil>(nullptr);
  const SharedRef<bellis::Image> image = files->LoadImage(path);
  if (!image || !image->Load()) return;
  // Touches the last pixel, so that a buffer smaller than the sizes claim is caught.
  const size_t bytes = size_t{image->GetWidth()} * image->GetHeight() * 4;
  if (bytes == 0 || image->GetData()[bytes - 1] == 0x5A) std::abort();
  bellis::LoadImageTexture(&GlEngine(), path);
  glFinish();
}

Bytes Png(int width, int height, uint8_t alpha) {
  std::vector<uint8_t> rgba(static_cast<size_t>(width) * height * 4);
  for (size_t i = 0; i < rgba.size(); ++i) {
    rgba[i] = i % 4 == 3 ? alpha : static_cast<uint8_t>(i * 7 % 251);
  }
  const std::string path = ScratchDir().File("seed.png");
  if (!bellis::WritePng(path, rgba.data(), width, height)) std::abort();
  return ReadBytes(path);
}

// JPEG, plain and turned by an Exif block, as packages may hold them too.
Bytes Jpeg(int width, int height, int orientation) {
  std::vector<uint8_t> rgba(static_cast<size_t>(width) * height * 4);
  for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<uint8_t>(i * 13 % 251);
  const std::string jpeg = EncodeJpeg(rgba, width, height);
  return ToBytes(orientation == 1 ? jpeg : WithExifOrientation(jpeg, orientation, true));
}

std::vector<Bytes> PictureSeeds() {
  return {Png(3, 2, 255), Png(17, 5, 128), Jpeg(9, 4, 1), Jpeg(5, 11, 6)};
}

// A colour lookup as the beautifier's colour stage loads and applies it.
void ReadLookup(std::span<const uint8_t> input) {
  const std::string path = ScratchDir().File(AlternateName("lookup", ".png"));
  WriteBytes(path, input);
  bellis::Engine& engine = GlEngine();
  static const std::shared_ptr<bellis::algorithm::AlgEngine> alg =
      bellis::algorithm::AlgEngine::Create(&engine);
  static const auto filter = MakeRef<bellis::BeautyFilterComponent>(&engine, alg);
  static const auto output = engine.GetDevice()->CreateRenderTarget(
      bellis::SSize{4, 4}, bellis::RHIDevice::kRenderTargetColor);
  static const auto picture = [&] {
    const std::vector<uint8_t> rgba(4 * 4 * 4, 0x80);
    const auto descriptor = bellis::RHITextureDescriptor::Create(
        &engine, bellis::PixelFormat::kRgba8, bellis::SSize{4, 4});
    return engine.GetDevice()->CreateTexture2DFromData(*descriptor, rgba.data());
  }();
  filter->SetLutEnabled(true);
  filter->SetLutAlpha(1.0f);
  filter->SetLutImage(path, input.size() % 2 == 1);
  filter->RenderStep(picture, *output);
  // A frame ends with its picture handed on, which lets the renderer free what it no longer
  // draws with; without it, every lookup of the run stays held.
  glFinish();
}

// The identity lookup, and one of the wrong size.
std::vector<Bytes> LookupSeeds() {
  constexpr int kSide = bellis::BeautyFilterComponent::kLutSize;
  std::vector<uint8_t> rgba(size_t{kSide} * kSide * 4);
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      uint8_t* pixel = &rgba[(static_cast<size_t>(y) * kSide + x) * 4];
      pixel[0] = static_cast<uint8_t>((x % 64) * 255 / 63);
      pixel[1] = static_cast<uint8_t>((y % 64) * 255 / 63);
      pixel[2] = static_cast<uint8_t>((y / 64 * 8 + x / 64) * 255 / 63);
      pixel[3] = 255;
    }
  }
  const std::string path = ScratchDir().File("seed-lookup.png");
  if (!bellis::WritePng(path, rgba.data(), kSide, kSide)) std::abort();
  return {ReadBytes(path), Png(64, 8, 255)};
}

// A frame of `size` for the drawing targets, its bytes a pattern of `step`.
SharedRef<bellis::RHITexture2D> PatternFrame(bellis::Engine& engine, bellis::SSize size, int step) {
  std::vector<uint8_t> rgba(static_cast<size_t>(size.width) * size.height * 4);
  for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<uint8_t>(i * step % 251);
  const auto descriptor =
      bellis::RHITextureDescriptor::Create(&engine, bellis::PixelFormat::kRgba8, size);
  return engine.GetDevice()->CreateTexture2DFromData(*descriptor, rgba.data());
}

// A whole package as the engine applies it: its "material.json" from the input, in a folder that
// also holds the pictures the seeds name (stills, a strip's frames, a lookup, makeup), added to a
// media engine, drawn over a 32 x 24 frame twice, and removed. Unlike "effect-package", every
// field reaches what draws it: positions, scales, angles and opacities of loaded pictures, the
// lookup and its strength, makeup parts and their alphas.
void DrawPackage(std::span<const uint8_t> input) {
  constexpr int kWidth = 32, kHeight = 24;
  static const std::string dir = [] {
    const std::string folder = ScratchDir().File("drawn");
    for (const auto& [name, width, height, alpha] : {std::tuple{"a.png", 8, 6, 200},
                                                     {"b/c.png", 3, 3, 255},
                                                     {"d.png", 1, 1, 90},
                                                     {"h.png", 5, 9, 255},
                                                     {"lip.png", 4, 4, 160}}) {
      WriteBytes(folder + "/" + name, Png(width, height, static_cast<uint8_t>(alpha)));
    }
    WriteBytes(folder + "/lut.png", LookupSeeds().front());
    return folder;
  }();
  static bellis::BeautyMediaEngine* const media = [] {
    bellis::BeautyMediaEngine* const made = KeptMediaEngine();
    made->SetOutRect({0, 0, kWidth, kHeight}, true);
    return made;
  }();
  static const auto frame = PatternFrame(*media->GetMediaEngine(), {kWidth, kHeight}, 7);
  static const int output = media->AutoGenOutTexture();
  if (output <= 0) std::abort();
  WriteBytes(dir + "/material.json", input);
  if (media->AddMaterial(dir, static_cast<int>(input.size() % 5) - 2)) {
    for (int turn = 0; turn < 2; ++turn) {
      media->SetInputTexture(frame->GetTextureId(), kWidth, kHeight);
      media->Render(true);
    }
  }
  // Also after a refusal that kept the package (its makeup had no step to go to), so that the
  // next input is parsed afresh.
  media->RemoveMaterial(dir);
}

// A makeup part's mesh as the makeup step takes it from the face mesh fitter, whose triangles and
// elements come with effect packages: positions and texture coordinates (three floats a vertex, in
// a 32 x 32 frame), indices, and the package's blend types and alphas of the part's own picture
// and of a layer it holds. Each layer's mesh goes into a coverage target over its box of the
// frame, then onto the frame. Bytes: the part, the blend types of its picture and of the layer, the
// layer's alpha in 255ths, the vertex count, the floats, then the indices, two bytes each.
void DrawMakeupMesh(std::span<const uint8_t> input) {
  constexpr size_t kHead = 5;
  constexpr int kSide = 32;
  if (input.size() < kHead) return;
  bellis::Engine& engine = GlEngine();
  static const std::shared_ptr<bellis::algorithm::AlgEngine> alg =
      bellis::algorithm::AlgEngine::Create(&engine);
  static const auto makeup = MakeRef<bellis::MakeupComponent>(&engine, alg);
  static const auto layers = MakeRef<bellis::MakeupGifComponent>(&engine);
  static const std::string lipstick = [] {
    const std::string path = ScratchDir().File("layer.png");
    WriteBytes(path, Png(4, 4, 160));
    return path;
  }();
  static const auto output = engine.GetDevice()->CreateRenderTarget(
      bellis::SSize{kSide, kSide}, bellis::RHIDevice::kRenderTargetColor);
  static const auto frame = PatternFrame(engine, {kSide, kSide}, 5);
  const int part = input[0] % bellis::kMakeupPartCount;
  const size_t vertices = input[4];
  const size_t floats = vertices * 3;
  if (input.size() < kHead + floats * 2 * sizeof(float)) return;
  auto mesh = bellis::algorithm::Face3dData::Create(&engine);
  mesh->frame_width = mesh->frame_height = kSide;
  mesh->face_count = 1;
  mesh->positions.resize(floats);
  mesh->texcoords.resize(floats);
  const uint8_t* values = input.data() + kHead;
  if (floats > 0) {
    std::memcpy(mesh->positions.data(), values, floats * sizeof(float));
    std::memcpy(mesh->texcoords.data(), values + floats * sizeof(float), floats * sizeof(float));
  }
  for (size_t i = kHead + floats * 2 * sizeof(float); i + 1 < input.size(); i += 2) {
    mesh->indices.push_back(static_cast<uint16_t>(input[i] | input[i + 1] << 8));
  }
  const int other = (part + 1) % bellis::kMakeupPartCount;
  layers->SetPartImages(part, static_cast<int8_t>(input[1]), {lipstick});
  layers->SetPartImages(other, static_cast<int8_t>(input[2]), {lipstick});
  layers->SetPartAlpha(other, static_cast<float>(input[3]) / 255);
  makeup->SetMakeupSprite(part, layers);
  makeup->SetFemaleAlpha(part, 0.75f);
  makeup->OnMakeupMesh(part, mesh.get());
  makeup->RenderStep(frame, *output);
  makeup->OnMakeupMesh(part, nullptr);
  makeup->SetMakeupSprite(part, nullptr);
  // What the next input sets afresh: the layer's records and their alphas.
  for (const int record : {part, other}) {
    layers->ClearPart(record);
    layers->SetPartAlpha(record, 1.0f);
  }
  glFinish();
}

// A square of two triangles, and the same square with a smaller one over it, whose triangles
// overlap as a face mesh's do where it folds.
std::vector<Bytes> MakeupMeshDrawSeeds() {
  std::vector<Bytes> seeds;
  for (const int squares : {1, 2}) {
    std::vector<float> positions, texcoords;
    std::vector<uint16_t> indices;
    for (int square = 0; square < squares; ++square) {
      const float x0 = 8.0f + 4 * square, side = 16.0f - 8 * square;
      const auto first = static_cast<uint16_t>(positions.size() / 3);
      for (int corner = 0; corner < 4; ++corner) {
        positions.insert(positions.end(),
                         {x0 + (corner & 1) * side, x0 + (corner >> 1) * side, 0.0f});
        texcoords.insert(texcoords.end(),
                         {static_cast<float>(corner & 1), static_cast<float>(corner >> 1), 0.0f});
      }
      for (const int corner : {0, 1, 2, 1, 3, 2}) {
        indices.push_back(static_cast<uint16_t>(first + corner));
      }
    }
    Bytes seed{0, static_cast<uint8_t>(squares), 2, 200,
               static_cast<uint8_t>(positions.size() / 3)};
    const auto append = [&seed](const void* data, size_t bytes) {
      const auto* begin = static_cast<const uint8_t*>(data);
      seed.insert(seed.end(), begin, begin + bytes);
    };
    append(positions.data(), positions.size() * sizeof(float));
    append(texcoords.data(), texcoords.size() * sizeof(float));
    append(indices.data(), indices.size() * sizeof(uint16_t));
    seeds.push_back(std::move(seed));
  }
  return seeds;
}

// Face shaping of several faces, as the face algorithm makes it from each face's 106 landmarks
// (a network's outputs, which a damaged model may put anywhere, as fractions of the frame) and
// its pose: each face's mesh made with every adjustment on, then the meshes drawn one after the
// other over a 32 x 24 frame. Bytes: the face count, the adjustments' strength in 255ths, then
// each face's landmarks and pose, as floats.
void DrawFaceShaping(std::span<const uint8_t> input) {
  constexpr size_t kHead = 2;
  constexpr int kWidth = 32, kHeight = 24, kLandmarkFloats = 2 * 106, kFaceFloats = 212 + 3;
  if (input.size() < kHead) return;
  bellis::Engine& engine = GlEngine();
  static aai_face_shape_beauty_context* const context =
      aai_create_face_shape_beauty_context(20, 20);
  static const std::shared_ptr<bellis::algorithm::AlgEngine> alg =
      bellis::algorithm::AlgEngine::Create(&engine);
  static const auto shape = MakeRef<bellis::FaceShapeComponent>(&engine, alg);
  static const auto output = engine.GetDevice()->CreateRenderTarget(
      bellis::SSize{kWidth, kHeight}, bellis::RHIDevice::kRenderTargetColor);
  static const auto frame = PatternFrame(engine, {kWidth, kHeight}, 3);
  const int faces = 1 + input[0] % 3;
  if (input.size() < kHead + faces * kFaceFloats * sizeof(float)) return;
  for (int adjustment = 0; adjustment < AAI_FACE_SHAPE_ADJUSTMENTS; ++adjustment) {
    aai_face_shape_beauty_set_strength(adjustment, context, input[1] / 255.0f * 100);
    aai_face_shape_beauty_set_enabled(adjustment, 1, context);
  }
  std::vector<bellis::algorithm::Face3dData> meshes(static_cast<size_t>(faces));
  for (int face = 0; face < faces; ++face) {
    float values[kFaceFloats];
    std::memcpy(values, input.data() + kHead + face * sizeof values, sizeof values);
    float* vertices = nullptr;
    float* texcoords = nullptr;
    int16_t* indices = nullptr;
    int32_t vertex_count = 0, triangle_count = 0;
    if (aai_face_shape_beauty_process(&vertices, &texcoords, &indices, &vertex_count,
                                      &triangle_count, values, values + kLandmarkFloats, kWidth,
                                      kHeight, context) != 0 ||
        vertex_count <= 0 || triangle_count <= 0) {
      continue;
    }
    bellis::algorithm::Face3dData& mesh = meshes[static_cast<size_t>(face)];
    mesh.frame_width = kWidth;
    mesh.frame_height = kHeight;
    mesh.positions.assign(vertices, vertices + 2 * static_cast<size_t>(vertex_count));
    mesh.texcoords.assign(texcoords, texcoords + 2 * static_cast<size_t>(vertex_count));
    for (int32_t i = 0; i < 3 * triangle_count; ++i) {
      mesh.indices.push_back(static_cast<uint16_t>(indices[i]));
    }
  }
  shape->OnFaceMeshes(meshes.data(), faces);
  shape->RenderStep(frame, *output);
  shape->OnFaceMeshes(nullptr, 0);
  glFinish();
}

// Two faces side by side, then one turned: each its landmarks on an oval of the frame.
std::vector<Bytes> FaceShapingSeeds() {
  std::vector<Bytes> seeds;
  for (const int faces : {2, 1}) {
    Bytes seed{static_cast<uint8_t>(faces), 128};
    for (int face = 0; face < faces; ++face) {
      std::vector<float> values;
      for (int point = 0; point < 106; ++point) {
        const float turn = 6.2831853f * static_cast<float>(point) / 106;
        values.push_back(0.3f + 0.4f * static_cast<float>(face) + 0.15f * std::cos(turn));
        values.push_back(0.5f + 0.3f * std::sin(turn));
      }
      values.insert(values.end(), {0.1f, -0.2f, faces == 1 ? 0.4f : 0.0f});
      const auto* begin = reinterpret_cast<const uint8_t*>(values.data());
      seed.insert(seed.end(), begin, begin + values.size() * sizeof(float));
    }
    seeds.push_back(std::move(seed));
  }
  return seeds;
}

}  // namespace

std::vector<FuzzTarget> EffectsFuzzTargets() {
  return {
      {"effect-package", ReadPackage, PackageSeeds},
      {"action-tree", ReadActionTree, ActionTreeSeeds},
      {"makeup-config", ReadMakeupConfig, MakeupConfigSeeds},
      {"picture", ReadPicture, PictureSeeds},
      {"lookup", ReadLookup, LookupSeeds},
      {"makeup-draw", DrawMakeupMesh, MakeupMeshDrawSeeds},
      {"face-shaping", DrawFaceShaping, FaceShapingSeeds},
      {"package-drawn", DrawPackage, PackageSeeds},
  };
}

}  // namespace nexo::test
