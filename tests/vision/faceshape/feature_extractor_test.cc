/*
 * Tests the network that turns 106 face landmarks into a 64-float descriptor, and the template
 * store that finds the closest stored face for such a descriptor. Small models and stores are
 * written into temporary directories, some of them damaged on purpose, and the return codes tell
 * which check stopped the load. The last test joins both halves: it takes stored landmarks,
 * normalises them, runs the network and expects the store to return the same template.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "effects/base/log.h"
#include "inference/tavro/schema/model.h"
#include "standard_face.h"
#include "support/files.h"
#include "support/network_files.h"
#include "vision/faceshape/face_shape_feature_extractor.h"

namespace bellis::algorithm {
namespace {

using nexo::test::TempDir;

const std::string kModelDir = NEXO_FACE_MODEL_DIR;
constexpr int kCount = FaceTemplates::kTemplateCount;

// The descriptor of the stand-in: the (x, y) of these landmarks.
constexpr int kDescriptorLandmarks[32] = {0,  2,  4,  6,  8,  10, 12, 14, 16, 18, 20,
                                          22, 24, 26, 28, 30, 32, 52, 55, 58, 61, 33,
                                          37, 38, 42, 46, 49, 84, 90, 87, 93, 98};

// A fully connected model of `inputs` floats to `outputs` floats.
void WriteModel(const std::string& path, int inputs, int outputs) {
  // The indexes in the ops refer to positions in tensorNames: the input op writes tensor 0, and
  // the inner product reads 0 and writes 1. The weights always fit the given sizes, so a model is
  // consistent in itself even when the extractor must refuse it.
  Tavro::NetT net;
  net.tensorNames = {"in", "out"};
  auto input = std::make_unique<Tavro::OpT>();
  input->type = Tavro::OpType_Input;
  input->name = "in";
  input->outputIndexes = {0};
  Tavro::InputT shape;
  shape.dims = {1, inputs};
  shape.dataFormat = Tavro::DataFormat_NCHW;
  input->main.Set(std::move(shape));
  net.oplist.push_back(std::move(input));
  auto product = std::make_unique<Tavro::OpT>();
  product->type = Tavro::OpType_InnerProduct;
  product->name = "out";
  product->inputIndexes = {0};
  product->outputIndexes = {1};
  Tavro::InnerProductParamT param;
  param.outputCount = outputs;
  param.weight.assign(static_cast<size_t>(inputs) * outputs, 0.5f);
  param.bias.assign(outputs, 0.0f);
  product->main.Set(std::move(param));
  net.oplist.push_back(std::move(product));
  net.outputNames = {"out"};
  flatbuffers::FlatBufferBuilder builder;
  builder.Finish(Tavro::Net::Pack(builder, &net));
  // The builder owns the finished buffer, so it is written out while the builder still lives.
  // WriteNetwork also leaves a digest beside the file, without which the extractor would refuse it
  // before reading.
  nexo::test::WriteNetwork(path, {builder.GetBufferPointer(), builder.GetSize()});
}

// Keeps the error lines logged while it lives.
class LogCapture {
 public:
  // The sink holds this object's address, so the destructor must remove it before lines is gone.
  // It does not put back an earlier sink, so captures must not be nested.
  LogCapture() {
    SetLogSink([this](LogLevel, const std::string& line) { lines += line; });
  }
  ~LogCapture() { SetLogSink(nullptr); }
  std::string lines;
};

// Each landmark gets its own coordinates, so a descriptor value shows which landmark it came from:
// number 52 is (0.52, -1.04).
std::vector<Vec2> Points(int count) {
  std::vector<Vec2> points;
  for (int i = 0; i < count; ++i) points.push_back({0.01f * i, -0.02f * i});
  return points;
}

TEST(FaceShapeFeatureExtractor, TheStandInDescribesTheChosenLandmarks) {
  FaceShapeFeatureExtractor extractor;
  std::vector<float> descriptor;
  EXPECT_EQ(extractor.Inference(Points(106), descriptor, 0, 0), -1);  // no network yet
  ASSERT_EQ(extractor.Init(kModelDir + "/faceshape.tavro"), 0);
  const std::vector<Vec2> points = Points(106);
  ASSERT_EQ(extractor.Inference(points, descriptor, 0.03f, -0.04f), 0);
  ASSERT_EQ(descriptor.size(), 64u);
  // Entry j fills descriptor slots 2j and 2j + 1. For j = 17 the landmark is 52, so slots 34 and
  // 35 hold 0.52 and -1.04. The angles passed to Inference leave no trace in these values.
  for (int j = 0; j < 32; ++j) {
    EXPECT_FLOAT_EQ(descriptor[2 * j], points[kDescriptorLandmarks[j]].x) << j;
    EXPECT_FLOAT_EQ(descriptor[2 * j + 1], points[kDescriptorLandmarks[j]].y) << j;
  }
  for (int count : {0, 105, 107}) {
    EXPECT_EQ(extractor.Inference(Points(count), descriptor, 0, 0), -2) << count;
  }
}

TEST(FaceShapeFeatureExtractor, RefusesModelsOfTheWrongShape) {
  const TempDir dir;
  // Both models run with 215 inputs but miss the 64 outputs by one, on either side. That gives -2,
  // a different code from the -1 of a model that cannot be loaded or run.
  const struct {
    int inputs;
    int outputs;
    const char* logged;
  } cases[] = {
      {215, 63, "tensor type(in:2, out:2), tensor size(in:215, out:63)"},
      {215, 65, "tensor type(in:2, out:2), tensor size(in:215, out:65)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    WriteModel(dir.File("model.tavro"), c.inputs, c.outputs);
    LogCapture log;
    FaceShapeFeatureExtractor extractor;
    EXPECT_EQ(extractor.Init(dir.File("model.tavro")), -2);
    EXPECT_NE(log.lines.find(c.logged), std::string::npos) << log.lines;
    std::vector<float> descriptor;
    // After a refused Init the extractor behaves as if it had no network.
    EXPECT_EQ(extractor.Inference(Points(106), descriptor, 0, 0), -1);
  }
  // A model whose weights do not fit 215 inputs does not run once resized to them.
  WriteModel(dir.File("narrow.tavro"), 214, 64);
  FaceShapeFeatureExtractor extractor;
  EXPECT_EQ(extractor.Init(dir.File("narrow.tavro")), -1);
}

TEST(FaceShapeFeatureExtractor, DamagedModelFilesFailCleanly) {
  const TempDir dir;
  const std::vector<uint8_t> model = nexo::test::ReadBytes(kModelDir + "/faceshape.tavro");
  // The cuts and the scrambling below need a file well beyond 64 bytes.
  ASSERT_GT(model.size(), 1000u);
  std::vector<uint8_t> flipped = model;
  for (size_t i = 0; i < 64; ++i) flipped[i] ^= 0xA5;
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"half", {model.begin(), model.begin() + model.size() / 2}},
      {"header", {model.begin(), model.begin() + 16}},
      {"scrambled", flipped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The digest is made from the damaged bytes themselves, so they pass that check and reach the
    // runtime.
    nexo::test::WriteNetwork(dir.File(c.name), c.bytes);
    FaceShapeFeatureExtractor extractor;
    EXPECT_EQ(extractor.Init(dir.File(c.name)), -1);
    // Its digest holds: the runtime refused what it read.
    EXPECT_EQ(extractor.Refusal(), "");
  }
  // The model that serves, without its digest or with another file's, is refused before it is
  // read, and says why.
  nexo::test::WriteBytes(dir.File("undigested"), model);
  // The order matters: the first call leaves the digest of the scrambled bytes, and the second
  // replaces only the model. The other way round, digest and bytes would agree.
  nexo::test::WriteNetwork(dir.File("other"), flipped);
  nexo::test::WriteBytes(dir.File("other"), model);
  const struct {
    const char* name;
    const char* why;
  } refused[] = {{"undigested", "it has no digest beside it: "},
                 {"other", "its bytes do not match its digest in "}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    FaceShapeFeatureExtractor extractor;
    EXPECT_EQ(extractor.Init(dir.File(c.name)), -1);
    // Position 0 means that the message starts with this text; what follows it is left open.
    EXPECT_EQ(extractor.Refusal().find(c.why), 0u) << extractor.Refusal();
    // A later load that the digest lets through forgets the refusal.
    EXPECT_EQ(extractor.Init(kModelDir + "/faceshape.tavro"), 0);
    EXPECT_EQ(extractor.Refusal(), "");
  }
  FaceShapeFeatureExtractor extractor;
  EXPECT_EQ(extractor.Init(dir.File("missing")), -1);
}

// A store written by the test: descriptor of template i all i, landmarks all i, pose given.
struct Store {
  std::vector<float> descriptors = std::vector<float>(static_cast<size_t>(kCount) * 64);
  std::vector<float> landmarks = std::vector<float>(static_cast<size_t>(kCount) * 212);
  // The default pose of 5 is far from the angles the tests ask for, so only templates given a pose
  // with SetPose can match.
  std::vector<float> poses = std::vector<float>(static_cast<size_t>(kCount) * 3, 5.0f);

  Store() {
    for (int i = 0; i < kCount; ++i) {
      std::fill_n(&descriptors[i * 64], 64, static_cast<float>(i));
      std::fill_n(&landmarks[i * 212], 212, static_cast<float>(i));
    }
  }
  // A stored pose has three floats, yaw first and pitch last; the middle one keeps its default.
  void SetPose(int i, float yaw, float pitch) {
    poses[i * 3] = yaw;
    poses[i * 3 + 2] = pitch;
  }
  // Cuts drop bytes off the end of each of the three files, then loads them and returns the code
  // from Load. With drop at 0 the files are complete.
  int Write(const TempDir& dir, FaceTemplates& templates, size_t drop = 0) const {
    const auto write = [&](const char* name, const std::vector<float>& values) {
      std::vector<uint8_t> bytes(values.size() * 4);
      std::memcpy(bytes.data(), values.data(), bytes.size());
      bytes.resize(bytes.size() - drop);
      nexo::test::WriteBytes(dir.File(name), bytes);
    };
    write("e", descriptors);
    write("l", landmarks);
    write("p", poses);
    return templates.Load(dir.File("e"), dir.File("l"), dir.File("p"));
  }
};

TEST(FaceTemplates, FindsTheNearestTemplateOfNearlyTheSamePose) {
  const TempDir dir;
  Store store;
  store.SetPose(3, 0.0f, 0.0f);
  store.SetPose(7, 0.02f, 0.0f);     // 0.02 away in yaw: still inside
  store.SetPose(9, 0.0f, -0.02f);    // and in pitch
  store.SetPose(11, 0.0201f, 0.0f);  // just outside
  store.SetPose(12, 0.0f, 0.0f);     // same pose as 3
  FaceTemplates templates;
  ASSERT_EQ(store.Write(dir, templates), 0);
  std::vector<Vec2> landmarks;
  const struct {
    float value;
    // 7.4 is 0.4 from template 7 and 1.6 from template 9. Template 11 matches 11.0 exactly but
    // lies outside the pose window, so 12 wins at distance 1 over 9 at distance 2. For 1000 the
    // later templates are closer, yet their poses rule them out.
    int expected;
  } cases[] = {{3.0f, 3}, {7.4f, 7}, {9.2f, 9}, {11.0f, 12}, {12.0f, 12}, {1000.0f, 12}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const std::vector<float> pose =
        templates.FindNearest(std::vector<float>(64, c.value), 0.0f, 0.0f, landmarks);
    ASSERT_EQ(landmarks.size(), 106u);
    EXPECT_EQ(landmarks[0].x, static_cast<float>(c.expected));
    // The result lists pitch before yaw, the same order as the arguments but the reverse of the
    // stored one.
    const float expected_pitch = c.expected == 9 ? -0.02f : 0.0f;
    const float expected_yaw = c.expected == 7 ? 0.02f : 0.0f;
    EXPECT_EQ(pose, (std::vector<float>{expected_pitch, expected_yaw}));
  }
  // Two templates at one distance: the first one wins.
  store.descriptors.assign(store.descriptors.size(), 0.0f);
  ASSERT_EQ(store.Write(dir, templates), 0);
  templates.FindNearest(std::vector<float>(64, 1.0f), 0.0f, 0.0f, landmarks);
  EXPECT_EQ(landmarks[0].x, 3.0f);
  // No template near the pose: template 0's landmarks with the asked angles.
  const std::vector<float> pose =
      templates.FindNearest(std::vector<float>(64, 3.0f), 0.3f, -0.4f, landmarks);
  EXPECT_EQ(landmarks[0].x, 0.0f);
  // The angles are those asked for, not template 0's own pose of 5.
  EXPECT_EQ(pose, (std::vector<float>{0.3f, -0.4f}));
}

TEST(FaceTemplates, DamagedFilesFailTheLoad) {
  const TempDir dir;
  FaceTemplates templates;
  std::vector<Vec2> landmarks;
  EXPECT_EQ(templates.Load(dir.File("e"), dir.File("l"), dir.File("p")), 1);  // missing
  EXPECT_FALSE(templates.IsLoaded());
  // A FIFO in a file's place is refused without waiting for a writer.
  ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);
  EXPECT_EQ(templates.Load(dir.File("fifo"), dir.File("fifo"), dir.File("fifo")), 1);
  EXPECT_TRUE(templates.FindNearest(std::vector<float>(64), 0, 0, landmarks).empty());
  Store store;
  EXPECT_EQ(store.Write(dir, templates, 1), 2);  // one byte short
  // 256 bytes are exactly one 64-float descriptor, so a file of whole records is still refused
  // when its count is wrong.
  EXPECT_EQ(store.Write(dir, templates, 256), 2);
  EXPECT_FALSE(templates.IsLoaded());
  // Value 5000 belongs to template 23, since 23 * 212 = 4876, so the check must look beyond the
  // first records. Code 3 stands for values that are not finite.
  store.landmarks[5000] = std::nanf("");
  EXPECT_EQ(store.Write(dir, templates), 3);
  // The landmark is repaired before the pose is spoilt, so that the next 3 can only come from the
  // pose file.
  store.landmarks[5000] = 0;
  store.poses[30] = INFINITY;
  EXPECT_EQ(store.Write(dir, templates), 3);
  EXPECT_FALSE(templates.IsLoaded());
  store.poses[30] = 0;
  EXPECT_EQ(store.Write(dir, templates), 0);
  EXPECT_TRUE(templates.IsLoaded());
}

TEST(FaceTemplates, TheDrawnStoreAgreesWithTheStandInNetwork) {
  // Each template's stored descriptor is the network's descriptor of its normalised landmarks,
  // so a template is its own nearest one.
  FaceTemplates templates;
  ASSERT_EQ(templates.Load(kModelDir + "/faceshape.emb", kModelDir + "/faceshape.lms",
                           kModelDir + "/faceshape.pose"),
            0);
  FaceShapeFeatureExtractor extractor;
  ASSERT_EQ(extractor.Init(kModelDir + "/faceshape.tavro"), 0);
  const std::vector<uint8_t> lms = nexo::test::ReadBytes(kModelDir + "/faceshape.lms");
  const std::vector<uint8_t> poses = nexo::test::ReadBytes(kModelDir + "/faceshape.pose");
  for (int i : {0, 50, 99, 500, 1187}) {
    SCOPED_TRACE(i);
    std::vector<Vec2> points(106);
    // One template's landmarks take 106 * 2 floats of 4 bytes, 848 in all, and its pose takes 12.
    // The copy relies on Vec2 being two packed floats.
    std::memcpy(points.data(), lms.data() + static_cast<size_t>(i) * 848, 848);
    float pose[3];
    std::memcpy(pose, poses.data() + static_cast<size_t>(i) * 12, 12);
    // Landmark 43 becomes the origin and the distance between landmarks 0 and 32 the unit. With
    // origin (100, 100) and scale 200, the point (150, 120) becomes (0.25, 0.1).
    const Vec2 origin = points[43];
    const float scale = Vec2::Distance(points[0], points[32]);
    std::vector<Vec2> normalised;
    for (const Vec2& p : points)
      normalised.push_back({(p.x - origin.x) / scale, (p.y - origin.y) / scale});
    std::vector<float> descriptor;
    // Pitch, stored last, is passed before yaw, here and in FindNearest.
    ASSERT_EQ(extractor.Inference(normalised, descriptor, pose[2], pose[0]), 0);
    std::vector<Vec2> nearest;
    const std::vector<float> found = templates.FindNearest(descriptor, pose[2], pose[0], nearest);
    // A search that finds no template near the pose returns the asked angles too, so for templates
    // other than 0 it is the landmarks below that prove the match.
    EXPECT_EQ(found, (std::vector<float>{pose[2], pose[0]}));
    for (int k = 0; k < 106; ++k) {
      // The store returns landmarks as they were saved, not normalised, so they must equal the
      // file's values exactly.
      EXPECT_EQ(nearest[k].x, points[k].x);
      EXPECT_EQ(nearest[k].y, points[k].y);
    }
  }
}

}  // namespace
}  // namespace bellis::algorithm
