// Eyebrow styles and makeup meshes come with effect packages and resource downloads, so every byte
// of them is outside input. The seeds are the files the build generates.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/fuzz_targets.h"
#include "makeup_fixture.h"
#include "support/files.h"
#include "vision/framework/alg_engine.h"
#include "vision/makeup/alg_eyebrow_deform.h"
#include "vision/makeup/face_mesh_fitter.h"
#include "vision/makeup/makeup_algorithms.h"

namespace nexo::test {
namespace {

namespace algorithm = bellis::algorithm;
using algorithm::test::kMakeupDir;
using algorithm::test::PlacedFace;
using algorithm::test::Pose;

// Separates the three files of a mesh in one input; the files are text, which never holds it.
constexpr char kFileBreak = '\f';

const TempDir& ScratchDir() {
  static const TempDir dir;
  return dir;
}

int g_owner;

// An algorithm engine that runs the eyebrow deformation over two faces of its own.
struct EyebrowRig {
  EyebrowRig() {
    algorithm::RegisterMakeupAlgorithms();
    engine = algorithm::AlgEngine::Create();
    source = algorithm::test::PlugFaceSource(*engine);
    engine->SetModelPath(algorithm::kAlgBizEyebrowDeform, kMakeupDir);
    engine->SetOutRect({0, 0, 640, 480}, true);
    func = algorithm::MakeFunc<algorithm::AlgEyeBrowDeformFunc>(nullptr, &g_owner,
                                                                [](algorithm::Face3dData*, int) {});
    if (!engine->RegisterFunc(func)) std::abort();
    deform = engine->GetAlgorithmAs<algorithm::AlgEyebrowDeform>(algorithm::kAlgBizEyebrowDeform);
    for (const Pose& pose : {Pose{200, 0.25f, {60, 40}}, Pose{160, -0.4f, {360, 200}}}) {
      (*source)->faces.push_back(PlacedFace(pose));
      (*source)->angles.push_back({0, 0, pose.roll});
    }
  }

  std::shared_ptr<algorithm::AlgEngine> engine;
  std::shared_ptr<algorithm::test::FaceSource*> source;
  std::shared_ptr<algorithm::AlgEyebrowDeform> deform;
  bellis::SharedRef<algorithm::AlgEyeBrowDeformFunc> func;
  uint8_t pixels[64 * 48 * 4] = {};
  int turn = 0;
};

// A style file, read and applied to the faces of one frame.
void ReadEyebrowStyle(std::span<const uint8_t> input) {
  static EyebrowRig* const rig = new EyebrowRig;
  // By turns under two names, since an unchanged name is not read again.
  const std::string path = ScratchDir().File("style" + std::to_string(rig->turn++ % 2) + ".txt");
  WriteBytes(path, input);
  rig->deform->SetEyebrowParamPath(path, algorithm::kEyebrowModeWhole);
  rig->engine->SetCurrentInput(bellis::MakeRef<algorithm::AlgInputData>(
      nullptr, rig->pixels, bellis::SSize{64, 48}, 4, 0, 0, 1.0f, 0, 0, 0));
  rig->engine->Process(0);
}

std::vector<Bytes> EyebrowStyleSeeds() {
  std::vector<Bytes> seeds;
  for (const char* style : {"natural.whole.txt", "arched.half.txt"}) {
    seeds.push_back(ReadBytes(kMakeupDir + "/eyebrow/" + style));
  }
  return seeds;
}

// The first byte chooses the mesh kind; the rest is the standard face, the triangle file and the
// element file of that kind, apart by kFileBreak. The mesh found is fitted to two faces.
void ReadMakeupMesh(std::span<const uint8_t> input) {
  if (input.empty()) return;
  const int kind = input[0] % algorithm::kMeshKindCount;
  const std::string_view text(reinterpret_cast<const char*>(input.data()) + 1, input.size() - 1);
  const std::string folder = ScratchDir().File("mesh");
  std::filesystem::remove_all(folder);
  const std::string names[] = {algorithm::FaceMeshFitter::kStandardFaceFile,
                               algorithm::FaceMeshFitter::TriangleFile(kind),
                               algorithm::FaceMeshFitter::ElementFile(kind)};
  size_t begin = 0;
  for (const std::string& name : names) {
    if (begin > text.size()) break;
    const size_t end = std::min(text.find(kFileBreak, begin), text.size());
    WriteText(folder + name, text.substr(begin, end - begin));
    begin = end + 1;
  }
  algorithm::FaceMeshFitter fitter;
  fitter.Setup(kind, folder, algorithm::test::FileOpener());
  std::vector<bellis::Vec3> landmarks = PlacedFace(Pose{200, 0.25f, {60, 40}});
  const std::vector<bellis::Vec3> second = PlacedFace(Pose{120, -1.0f, {300, 100}});
  landmarks.insert(landmarks.end(), second.begin(), second.end());
  std::vector<float> positions, texcoords;
  std::vector<uint16_t> indices;
  fitter.Fit(landmarks, {{0, 0, 0.25f}, {0, 0, -1.0f}}, positions, texcoords, indices, 2, false);
  for (const uint16_t index : indices) {
    if (size_t{index} * 3 >= positions.size()) std::abort();
  }
}

std::vector<Bytes> MakeupMeshSeeds() {
  std::vector<Bytes> seeds;
  for (int kind = 0; kind < algorithm::kMeshKindCount; ++kind) {
    Bytes seed{static_cast<uint8_t>(kind)};
    for (const char* name : {algorithm::FaceMeshFitter::kStandardFaceFile,
                             algorithm::FaceMeshFitter::TriangleFile(kind),
                             algorithm::FaceMeshFitter::ElementFile(kind)}) {
      if (seed.size() > 1) seed.push_back(kFileBreak);
      const Bytes file = ReadBytes(kMakeupDir + name);
      seed.insert(seed.end(), file.begin(), file.end());
    }
    seeds.push_back(std::move(seed));
  }
  return seeds;
}

}  // namespace

std::vector<FuzzTarget> MakeupFuzzTargets() {
  return {
      {"eyebrow-style", ReadEyebrowStyle, EyebrowStyleSeeds},
      {"makeup-mesh", ReadMakeupMesh, MakeupMeshSeeds},
  };
}

}  // namespace nexo::test
