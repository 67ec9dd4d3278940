/*
 * Drives the interpreter end to end: model bytes are built in memory, loaded, turned into sessions
 * and run, and the outputs are compared with plain formulas, or a refusal with its log text.
 * Models come straight from ModelBuilder, or pass through unpack, an edit of the object tree and
 * pack when a test needs a damaged or unusual one. Tests that create sessions use the SessionTest
 * fixture, which first makes sure that forward type 0 has a runtime. A changed input shape takes
 * effect in two steps, resizeTensor and then resizeSession, before the next runSession. Backend
 * creators, plugin kernels and the test backend's log outlive a single test, so tests that touch
 * them allow for what earlier ones left behind.
 */
#include "inference/tavro/interpreter/interpreter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "inference/tavro/core/tensor.h"
#include "inference/tavro/core/tensor_utils.h"
#include "inference/tavro/interpreter/file_loader.h"
#include "inference/tavro/interpreter/registries.h"
#include "inference/tavro/interpreter/session.h"
#include "inference/tavro/support/model_builder.h"
#include "inference/tavro/support/net_session.h"
#include "support/log_capture.h"
#include "test_backend.h"

namespace Tavro {
namespace {

using test::InterpreterPtr;
using test::loadModel;
using test::ModelBuilder;

// in -> ReLU "r" -> TanH "t" (output), and in -> Sigmoid "s" (output): a branching net.
std::vector<uint8_t> branchingNet(std::vector<int> dims = {1, 3, 4, 5}) {
  // Each builder call returns the index of the tensor it adds, which the next operator takes as
  // its input. The input operator comes first in the operator list, and tests that edit
  // `oplist[0]->main` rely on that.
  ModelBuilder b;
  const int in = b.input("in", std::move(dims), DataFormat_NCHW);
  const int r = b.op1(OpType_ReLU, "r", {in});
  const int t = b.op1(OpType_TanH, "t", {r});
  const int s = b.op1(OpType_Sigmoid, "s", {in});
  b.markOutput(t);
  b.markOutput(s);
  return b.finish();
}

// The bytes are copied out because the builder's buffer dies with the builder on return.
std::vector<uint8_t> pack(const NetT& net) {
  flatbuffers::FlatBufferBuilder builder;
  builder.Finish(Net::Pack(builder, &net));
  return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

// The returned tree owns its data, so callers may edit it freely and drop the bytes. GetNet
// verifies nothing, so this is only for bytes known to be well formed, such as those from
// ModelBuilder.
std::unique_ptr<NetT> unpack(const std::vector<uint8_t>& model) {
  return std::unique_ptr<NetT>(GetNet(model.data())->UnPack());
}

// The process id keeps test processes that run side by side off each other's files. Within one
// process the names must differ, and the caller removes the file.
std::string temporaryPath(const char* name) {
  return testing::TempDir() + "/tavro_" + std::to_string(getpid()) + "_" + name;
}

class SessionTest : public testing::Test {
 protected:
  // Either half is enough: when the install reports false, a creator already registered for type 0
  // still lets the test go on. A fatal failure here keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(test::installTestBackend() || getRuntimeCreator(0) != nullptr)
        << "no runtime for forward type 0";
  }
};

// The range spans zero so that both halves of ReLU, clipped and passed through, get exercised. The
// tensor must already have host memory for elementSize() floats.
void fill(Tensor* t, uint32_t seed) {
  const std::vector<float> values = test::seededValues(t->elementSize(), seed, -3.0f, 3.0f);
  std::copy(values.begin(), values.end(), t->host<float>());
}

// Looks the tensors up by name on each call, so it can be used again after a resize. Comparing
// index by index works because the operators are elementwise and keep the input's layout. For x =
// -2, "t" must be tanh(0) = 0 and "s" about 0.119; for x = 1 they are about 0.762 and 0.731. A
// failed ASSERT leaves only this helper, not the calling test.
void expectBranchingOutputs(Interpreter* interpreter, Session* session) {
  Tensor* in = interpreter->getSessionInput(session, "in");
  Tensor* t = interpreter->getSessionOutput(session, "t");
  Tensor* s = interpreter->getSessionOutput(session, "s");
  ASSERT_NE(in, nullptr);
  ASSERT_NE(t, nullptr);
  ASSERT_NE(s, nullptr);
  fill(in, 17);
  ASSERT_EQ(interpreter->runSession(session), kNoError);
  const int count = TensorUtils::elementCount(in);
  ASSERT_EQ(TensorUtils::elementCount(t), count);
  for (int i = 0; i < count; ++i) {
    const float x = in->host<float>()[i];
    EXPECT_NEAR(t->host<float>()[i], std::tanh(std::max(x, 0.0f)), 1e-4) << i;
    EXPECT_NEAR(s->host<float>()[i], 1.0 / (1.0 + std::exp(-x)), 1e-4) << i;
  }
}

TEST(InterpreterLoading, RefusesFilesAndBuffersThatAreNotModels) {
  EXPECT_EQ(Interpreter::createFromFile(nullptr), nullptr);
  EXPECT_EQ(Interpreter::createFromFile(temporaryPath("missing").c_str()), nullptr);
  const std::string empty = temporaryPath("empty.tavro");
  // Opening and closing the stream leaves a file of zero bytes.
  std::ofstream(empty).close();
  EXPECT_EQ(Interpreter::createFromFile(empty.c_str()), nullptr);
  std::remove(empty.c_str());
  // A FIFO in a model's place is refused without waiting for a writer.
  const std::string fifo = temporaryPath("fifo.tavro");
  // Opening a FIFO for reading normally blocks until a writer comes, so a loader that simply
  // opened it would hang the test here rather than fail it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(Interpreter::createFromFile(fifo.c_str()), nullptr);
  std::remove(fifo.c_str());
  EXPECT_EQ(Interpreter::createFromBuffer(nullptr, 10), nullptr);

  const std::vector<uint8_t> model = branchingNet();
  const std::string path = temporaryPath("net.tavro");
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(model.data()),
             static_cast<std::streamsize>(model.size()));
  InterpreterPtr fromFile(Interpreter::createFromFile(path.c_str()));
  EXPECT_NE(fromFile, nullptr);
  std::remove(path.c_str());

  // Every truncation into the tables is refused; only trailing alignment bytes may go. Each
  // says why in the library's log, not on standard error: damaged downloads are refused quietly.
  const nexo::test::LogCapture log(rtc::LS_ERROR);
  testing::internal::CaptureStderr();
  size_t truncations = 0;
  // For a model of 200 bytes this tries lengths 1 to 191. The longest prefixes are left out
  // because losing nothing but padding can still leave a whole model.
  for (size_t length = 1; length + 8 < model.size(); ++length, ++truncations) {
    EXPECT_EQ(Interpreter::createFromBuffer(model.data(), length), nullptr) << length;
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // The count must match exactly: one message for each refused length, no more and no less. The
  // refusals further up happened before the capture began and are not in it.
  EXPECT_EQ(log.Count("[Tavro]Invalidate buffer to create interpreter"),
            static_cast<int>(truncations));

  // An op without its output list, at position 5.
  ModelBuilder b;
  int x = b.input("in", {1, 2}, DataFormat_NCHW);
  // Each ReLU reads the one before it. With the input at position 0, "r0" to "r5" take positions 1
  // to 6, so position 5 is "r4".
  for (int i = 0; i < 6; ++i) x = b.op1(OpType_ReLU, "r" + std::to_string(i), {x});
  auto net = unpack(b.finish());
  net->oplist[5]->outputIndexes.clear();
  // The repacked bytes are still a well-formed buffer, so this refusal comes from the check of the
  // operators themselves and not from the table check that caught the truncations.
  EXPECT_EQ(loadModel(pack(*net)), nullptr);
  EXPECT_TRUE(log.Contains("Invalid Model, the 5 op is empty"));
}

TEST_F(SessionTest, RunsABranchingNetAgainstTheFormulas) {
  const std::vector<uint8_t> model = branchingNet();
  InterpreterPtr interpreter = loadModel(model);
  ASSERT_NE(interpreter, nullptr);
  Session* session = interpreter->createSession(ScheduleConfig());
  ASSERT_NE(session, nullptr);
  expectBranchingOutputs(interpreter.get(), session);

  // A new shape: refused until the session is resized, then run again.
  Tensor* in = interpreter->getSessionInput(session, nullptr);
  Tensor* out = interpreter->getSessionOutput(session, "t");
  // The extents are batch, channel, height and width, so the net grows from 60 to 252 elements.
  // The call only records the new shape; the memory and the plan follow in resizeSession, and
  // until then a run answers kComputeSizeError.
  interpreter->resizeTensor(in, 2, 3, 7, 6);
  EXPECT_EQ(interpreter->runSession(session), kComputeSizeError);
  interpreter->resizeSession(session);
  EXPECT_EQ(in->shape(), (std::vector<int>{2, 3, 7, 6}));
  // A resize re-plans the same tensors: pointers taken before it stay the session's.
  EXPECT_EQ(interpreter->getSessionInput(session, "in"), in);
  EXPECT_EQ(interpreter->getSessionOutput(session, "t"), out);
  EXPECT_EQ(out->shape(), (std::vector<int>{2, 3, 7, 6}));
  expectBranchingOutputs(interpreter.get(), session);

  // The same extents mark nothing.
  interpreter->resizeTensor(in, {2, 3, 7, 6});
  EXPECT_FALSE(session->needResize());

  // After the model is released the session runs on; new sessions and resizes are refused.
  interpreter->releaseModel();
  // Called twice on purpose: a repeated release must do no harm.
  interpreter->releaseModel();
  expectBranchingOutputs(interpreter.get(), session);
  const nexo::test::LogCapture log(rtc::LS_ERROR);
  EXPECT_EQ(interpreter->createSession(ScheduleConfig()), nullptr);
  // Changing the tensor needs no model, so the refusal shows only at resizeSession, through the
  // log.
  interpreter->resizeTensor(in, 1, 3, 4, 5);
  interpreter->resizeSession(session);
  EXPECT_TRUE(log.Contains("The model buffer has been released. Can't create session"));
  EXPECT_TRUE(log.Contains("Can't resize session"));
  // A session can be released even after the model is gone. The second call no longer finds it and
  // answers false; the pointer must not be used for anything else from here on.
  EXPECT_TRUE(interpreter->releaseSession(session));
  EXPECT_FALSE(interpreter->releaseSession(session));
}

TEST_F(SessionTest, UnknownInputShapesWaitForAResize) {
  // An unknown batch is taken as 1, so {-1, 3, 4, 5} becomes {1, 3, 4, 5} and can run at once. An
  // unknown height or width has no such default, and the session waits for a resize.
  const struct {
    std::vector<int> dims;
    bool known;
  } cases[] = {{{-1, 3, 4, 5}, true}, {{1, 3, -1, -1}, false}};
  for (const auto& c : cases) {
    InterpreterPtr interpreter = loadModel(branchingNet(c.dims));
    Session* session = interpreter->createSession(ScheduleConfig());
    ASSERT_NE(session, nullptr);
    Tensor* in = interpreter->getSessionInput(session, "in");
    if (c.known) {
      EXPECT_EQ(in->shape(), (std::vector<int>{1, 3, 4, 5}));
      EXPECT_EQ(interpreter->runSession(session), kNoError);
    } else {
      const nexo::test::LogCapture log(rtc::LS_ERROR);
      EXPECT_EQ(interpreter->runSession(session), kComputeSizeError);
      EXPECT_TRUE(log.Contains("[Tavro]Can't run session because not resized"));
      interpreter->resizeTensor(in, {1, 3, 8, 2});
      interpreter->resizeSession(session);
      expectBranchingOutputs(interpreter.get(), session);
    }
  }
}

// Each case breaks one thing in a model that still loads: the loop at the end requires loadModel
// to succeed and createSession to refuse. The checks under test are therefore those made while the
// session is being built.
TEST_F(SessionTest, RefusesNetsWhoseIndexesRanksOrBlobsDoNotHold) {
  const std::vector<uint8_t> model = branchingNet();
  std::vector<std::pair<const char*, std::vector<uint8_t>>> cases;
  {
    auto net = unpack(model);
    // The net has four tensors, so valid indexes run from 0 to 3.
    net->oplist[1]->inputIndexes = {99};
    cases.emplace_back("input index past the tensors", pack(*net));
  }
  {
    auto net = unpack(model);
    net->oplist[2]->outputIndexes = {-1};
    cases.emplace_back("negative output index", pack(*net));
  }
  {
    auto net = unpack(model);
    // Only two elements in total, so it is the rank and not the size that must be refused.
    net->oplist[0]->main.AsInput()->dims = {1, 1, 1, 1, 1, 1, 2};
    cases.emplace_back("input of rank 7", pack(*net));
  }
  {
    auto net = unpack(model);
    net->oplist[0]->main.Reset();
    cases.emplace_back("input without its parameter", pack(*net));
  }
  {
    ModelBuilder b;
    b.constant("c", {2, 3}, {1, 2, 3, 4, 5});  // five values for six elements
    cases.emplace_back("short blob", b.finish());
  }
  {
    ModelBuilder b;
    // 65536 * 65536 is 2^32, which wraps to 0 in 32-bit arithmetic. A size check done in 32 bits
    // would take this blob for an empty one.
    b.constant("c", {65536, 65536}, {1});
    cases.emplace_back("blob too large to address", b.finish());
  }
  {
    ModelBuilder b;
    b.constant("c", {1, 1, 1, 1, 1, 1, 1}, {1});
    cases.emplace_back("blob of rank 7", b.finish());
  }
  {
    auto net = unpack(model);
    auto descriptor = std::make_unique<TensorDescriptorT>();
    // Index 40 lies past the net's four tensors; the descriptor is otherwise plain.
    descriptor->index = 40;
    descriptor->quantInfo = std::make_unique<TensorQuantInfoT>();
    net->tensorDescriptors.push_back(std::move(descriptor));
    cases.emplace_back("descriptor of no tensor", pack(*net));
  }
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    InterpreterPtr interpreter = loadModel(bytes);
    ASSERT_NE(interpreter, nullptr);
    EXPECT_EQ(interpreter->createSession(ScheduleConfig()), nullptr);
  }
}

TEST_F(SessionTest, MutatedModelsAreRefusedOrRunCleanly) {
  const std::vector<uint8_t> model = branchingNet();
  // A fixed seed makes the rounds the same on each run, so a failing round number can be
  // reproduced.
  std::mt19937 random(5);
  int accepted = 0;
  // Why a damaged model is refused goes to the library's log alone: nothing reaches standard
  // error, whichever stage (tables, shapes, kernels, the schedule) refuses it.
  const nexo::test::LogCapture log(rtc::LS_WARNING);
  for (int round = 0; round < 400; ++round) {
    std::vector<uint8_t> mutated = model;
    // One to four bytes are overwritten. A new byte may happen to equal the old one, so a round
    // can leave the model unchanged.
    const int flips = 1 + static_cast<int>(random() % 4);
    for (int k = 0; k < flips; ++k)
      mutated[random() % mutated.size()] = static_cast<uint8_t>(random());
    // Captured afresh in each round, so that a stray message is pinned to the round that caused
    // it.
    testing::internal::CaptureStderr();
    InterpreterPtr interpreter = loadModel(mutated);
    if (interpreter != nullptr) {
      ++accepted;
      Session* session = interpreter->createSession(ScheduleConfig());
      if (session != nullptr) {
        // The inputs are walked through the session's own map because a mutation may have changed
        // the name "in". An input whose shape is unknown may have no memory yet, hence the null
        // check.
        for (const auto& [name, tensor] : session->inputs()) {
          if (tensor->host<uint8_t>() != nullptr)
            std::fill_n(tensor->host<uint8_t>(), tensor->size(), 0);
        }
        // The result is ignored on purpose: a damaged net may fail to run with an error code. What
        // counts is that the call returns and prints nothing.
        interpreter->runSession(session);
      }
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << round;
  }
  EXPECT_GT(accepted, 0);  // some mutations land in values, which must run
  EXPECT_GT(log.Count("[Tavro]"), 0);
}

TEST_F(SessionTest, PathsSelectOperatorsAndKeepTensorsNameOutputs) {
  InterpreterPtr interpreter = loadModel(branchingNet());
  // Names of the operators the first pipeline will run, in order; this shows what the chosen path
  // kept.
  auto commandNames = [](Session* session) {
    std::vector<std::string> names;
    for (const auto& info : session->pipelines()[0]->commandInfos()) names.push_back(info.name);
    return names;
  };

  ScheduleConfig byOp;
  // In the default mode the path names operators. Stopping at "r" leaves out "t", which follows
  // it, and "s", which is on the other branch.
  byOp.path.outputs = {"r"};
  Session* session = interpreter->createSession(byOp);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(commandNames(session), (std::vector<std::string>{"r"}));

  ScheduleConfig byTensor;
  byTensor.path.mode = ScheduleConfig::Path::ByTensor;
  // Here the names are those of tensors. "r" becomes an input of the session, so the ReLU that
  // would produce it is not scheduled and its shape has to come from the caller.
  byTensor.path.inputs = {"r"};
  byTensor.path.outputs = {"t"};
  session = interpreter->createSession(byTensor);
  ASSERT_NE(session, nullptr);
  Tensor* given = interpreter->getSessionInput(session, "r");
  ASSERT_NE(given, nullptr);
  EXPECT_TRUE(commandNames(session).empty());  // an input of no extent yet gives no command
  interpreter->resizeTensor(given, {1, 3, 4, 5});
  interpreter->resizeSession(session);
  EXPECT_EQ(commandNames(session), (std::vector<std::string>{"t"}));

  ScheduleConfig keep;
  // "r" is an inner tensor, which is an output only because it is kept. "nothing" matches no
  // tensor: it earns a warning, and the session is still created.
  keep.keepTensors = {"r", "nothing"};
  nexo::test::LogCapture log(rtc::LS_WARNING);
  session = interpreter->createSession(keep);
  EXPECT_EQ(log.Said("Tavro"), "Bad outputname: nothing\n");
  ASSERT_NE(session, nullptr);
  std::vector<std::string> outputs;
  for (const auto& [name, tensor] : session->outputs()) outputs.push_back(name);
  EXPECT_EQ(outputs, (std::vector<std::string>{"r", "s", "t"}));
  // A null name gives the first output in the map's order, which is "r" and not one of the outputs
  // marked in the model.
  EXPECT_EQ(interpreter->getSessionOutput(session, nullptr),
            interpreter->getSessionOutput(session, "r"));
  // Cleared so that the next comparison sees just the two lookup errors and not the warning from
  // above.
  log.Clear();
  EXPECT_EQ(interpreter->getSessionOutput(session, "none"), nullptr);
  EXPECT_EQ(interpreter->getSessionInput(session, "nowhere"), nullptr);
  EXPECT_EQ(log.Said("Tavro"),
            "Error: can't find output: none\nError: can't find input: nowhere\n");
}

// The test backend logs what the planner acquires and releases; it serves a forward type of its
// own, beside the engine's CPU backend.
TEST_F(SessionTest, PlanningReleasesATensorAfterItsLastReader) {
  ASSERT_TRUE(test::installTestBackendAs(ForwardType_VULKAN));
  // in -> a -> b, and a -> c: a is read twice; b and c are outputs.
  ModelBuilder builder;
  const int in = builder.input("in", {1, 4}, DataFormat_NCHW);
  const int a = builder.op1(OpType_ReLU, "a", {in});
  const int b = builder.op1(OpType_TanH, "b", {a});
  const int c = builder.op1(OpType_Sigmoid, "c", {a});
  (void)b;
  (void)c;
  InterpreterPtr interpreter = loadModel(builder.finish());
  // Planning happens inside createSession, so the log is emptied just before it. Entries from
  // earlier sessions would otherwise be counted too.
  test::testBackendLog().clear();
  ScheduleConfig config;
  config.forwardType = ForwardType_VULKAN;
  Session* session = interpreter->createSession(config);
  ASSERT_NE(session, nullptr);
  // "a" is not an output of the session, so it is reached as the sole input of the second command,
  // "b".
  const Tensor* aTensor = session->pipelines()[0]->commands().command[1].inputs[0];
  auto& log = test::testBackendLog();
  int releasesOfA = 0;
  bool outputReleased = false;
  // The commands run as a, b, c, so "a" may be released only once "c" has been planned. Two
  // releases would mean that its memory could be handed out again while "c" still needs it, and
  // none that it never returns to the pool. The outputs must not be released at all, because
  // callers read them after the run.
  for (const auto& [tensor, kind] : log.released) {
    if (tensor == aTensor) ++releasesOfA;
    if (tensor == session->getOutput("b") || tensor == session->getOutput("c"))
      outputReleased = true;
  }
  EXPECT_EQ(releasesOfA, 1);
  EXPECT_FALSE(outputReleased);
  // The session input is kept apart from the shared pool.
  bool inputSeparate = false;
  for (const auto& [tensor, kind] : log.acquired) {
    if (tensor == session->getInput("in")) inputSeparate = kind == MemoryKind::DynamicSeparate;
  }
  EXPECT_TRUE(inputSeparate);
}

TEST_F(SessionTest, ResizeTensorOrdersFourExtentsByLayout) {
  InterpreterPtr interpreter = loadModel(branchingNet());
  Session* session = interpreter->createSession(ScheduleConfig());
  Tensor* in = interpreter->getSessionInput(session, "in");
  // The layout is switched directly in the description, so one input can show both orders. The
  // arguments of the four-extent call stay batch, channel, height, width; for NHWC the channel
  // moves last, while NC4HW4 keeps it second.
  TensorUtils::getDescription(in)->format = DataFormat_NHWC;
  interpreter->resizeTensor(in, 1, 3, 224, 224);
  EXPECT_EQ(in->shape(), (std::vector<int>{1, 224, 224, 3}));
  TensorUtils::getDescription(in)->format = DataFormat_NC4HW4;
  interpreter->resizeTensor(in, 1, 3, 224, 224);
  EXPECT_EQ(in->shape(), (std::vector<int>{1, 3, 224, 224}));
  // The shape reads back at once, but the session stays marked until resizeSession is called.
  EXPECT_TRUE(session->needResize());
}

TEST_F(SessionTest, CacheFileKeyIsHeldToTheModelSize) {
  const std::vector<uint8_t> model = branchingNet();
  InterpreterPtr interpreter = loadModel(model);
  const std::string path = temporaryPath("cache");
  const nexo::test::LogCapture log(rtc::LS_ERROR);
  // A key length 100 bytes beyond the model's own size is refused with an error in the log. The
  // interpreter stays usable, as the session created below shows.
  interpreter->setCacheFile(path.c_str(), model.size() + 100);
  EXPECT_TRUE(log.Contains("Load Cache file error."));
  // No runtime here has a blob, so no file is written.
  EXPECT_NE(interpreter->createSession(ScheduleConfig()), nullptr);
  EXPECT_FALSE(std::ifstream(path).good());
}

TEST_F(SessionTest, SessionsRunWhileAnotherInterpreterLoads) {
  const std::vector<uint8_t> model = branchingNet({1, 8, 16, 16});
  InterpreterPtr shared = loadModel(model);
  // Two sessions of one interpreter, each with tensors of its own. The different seeds below give
  // them different inputs, so a mix-up between them would show in the outputs.
  Session* sessions[2] = {shared->createSession(ScheduleConfig()),
                          shared->createSession(ScheduleConfig())};
  ASSERT_NE(sessions[0], nullptr);
  ASSERT_NE(sessions[1], nullptr);
  Tensor* inputs[2];
  for (int k = 0; k < 2; ++k) {
    inputs[k] = shared->getSessionInput(sessions[k], "in");
    fill(inputs[k], 3 + k);
  }
  // Starts at -1 so that a thread that never ran cannot pass for a success. Each thread writes
  // only its own element, so no lock is needed.
  std::vector<int> results(2, -1);
  std::vector<std::thread> threads;
  for (int k = 0; k < 2; ++k) {
    // `k` is captured by value because the loop changes it while the thread runs. The rest is
    // captured by reference and stays alive until the joins below.
    threads.emplace_back([&, k] {
      for (int i = 0; i < 20; ++i) results[k] = shared->runSession(sessions[k]);
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 5; ++i) {
      // Loading and creating sessions while the others run exercises whatever state the
      // interpreters have in common.
      InterpreterPtr other = loadModel(model);
      Session* session = other->createSession(ScheduleConfig());
      EXPECT_NE(session, nullptr);
    }
  });
  // The outputs and results may be read only after the joins.
  for (auto& t : threads) t.join();
  EXPECT_EQ(results, (std::vector<int>{0, 0}));
  Tensor* outputs[2] = {shared->getSessionOutput(sessions[0], "s"),
                        shared->getSessionOutput(sessions[1], "s")};
  for (int k = 0; k < 2; ++k) {
    const float x = inputs[k]->host<float>()[7];
    EXPECT_NEAR(outputs[k]->host<float>()[7], 1.0 / (1.0 + std::exp(-x)), 1e-4);
  }
}

// A net of one operator whose parameter tag is `tag`, inside a loop's command when nested.
std::vector<uint8_t> netWithTag(uint8_t tag, bool nested) {
  // Written with the low-level builders so that any byte can serve as the tag. FlatBuffers does
  // not allow a table or vector to be started inside an unfinished table, so the innermost parts
  // are finished first and the net last.
  flatbuffers::FlatBufferBuilder builder;
  auto outputs = builder.CreateVector(std::vector<int32_t>{0});
  // A table without fields stands in for the parameter, which leaves the tag as the only thing
  // that differs between the nets.
  auto emptyTable = [&] {
    const auto start = builder.StartTable();
    return flatbuffers::Offset<void>(builder.EndTable(start));
  };
  auto inner = emptyTable();
  OpBuilder innerOp(builder);
  innerOp.add_type(OpType_ReLU);
  innerOp.add_main_type(static_cast<OpParameter>(tag));
  innerOp.add_main(inner);
  innerOp.add_outputIndexes(outputs);
  auto op = innerOp.Finish();
  // Wraps the operator in a While operator: operator, command, command list, loop parameter, outer
  // operator. Both operators share the one `outputs` vector.
  if (nested) {
    RegionCommandBuilder command(builder);
    command.add_op(op);
    auto commands = builder.CreateVector(std::vector{command.Finish()});
    LoopParamBuilder loop(builder);
    loop.add_commands(commands);
    auto param = loop.Finish();
    OpBuilder outer(builder);
    outer.add_type(OpType_While);
    outer.add_main_type(OpParameter_LoopParam);
    outer.add_main(param.Union());
    outer.add_outputIndexes(outputs);
    op = outer.Finish();
  }
  auto ops = builder.CreateVector(std::vector{op});
  auto names = builder.CreateVectorOfStrings({"x"});
  NetBuilder net(builder);
  net.add_oplist(ops);
  net.add_tensorNames(names);
  builder.Finish(net.Finish());
  return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

// A model file that grows after it was opened is refused, with no more read of it than a chunk
// past what it held; one that stays as it was is read whole.
TEST(InterpreterLoading, AFileThatGrowsWhileItIsReadIsRefused) {
  const std::string path = temporaryPath("growing.tavro");
  // One size stays within a single 4096-byte chunk and the other, 1048576 bytes, goes far beyond
  // it.
  for (const off_t grown : {off_t{100}, off_t{1} << 20}) {
    SCOPED_TRACE(grown);
    // Truncating on open brings the file back to ten bytes in the second round. The temporary
    // stream closes at the end of the statement, so the bytes are on file before the loader opens
    // it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "0123456789";
    FileLoader loader(path.c_str());
    ASSERT_TRUE(loader.valid());
    // truncate also lengthens a file, filling it with zero bytes. It must come after the loader
    // has opened the file and before it reads.
    ASSERT_EQ(truncate(path.c_str(), grown), 0);
    EXPECT_FALSE(loader.read());
    EXPECT_LE(loader.size(), 10u + 4096u);

    // A loader opened after the growth finds a file that no longer changes, so the refusal above
    // was about the change and not the content.
    FileLoader again(path.c_str());
    ASSERT_TRUE(again.read());
    EXPECT_EQ(again.size(), static_cast<size_t>(grown));
  }
  std::remove(path.c_str());
}

TEST(InterpreterLoading, RefusesUnknownParameterTagsAtAnyDepth) {
  for (bool nested : {false, true}) {
    SCOPED_TRACE(nested);
    // A known tag with the same empty table loads, which shows that the two refusals below are due
    // to the tag alone.
    EXPECT_NE(loadModel(netWithTag(OpParameter_Axis, nested)), nullptr);
    EXPECT_EQ(loadModel(netWithTag(93, nested)), nullptr);
    EXPECT_EQ(loadModel(netWithTag(255, nested)), nullptr);
  }
}

TEST_F(SessionTest, HalfPrecisionConstantsBecomeFloats) {
  ModelBuilder b;
  // Created without values; the raw bytes are put into the blob by hand below.
  b.constant("c", {3}, {});
  auto net = unpack(b.finish());
  BlobT* blob = net->oplist[0]->main.AsBlob();
  blob->dataType = static_cast<DataType>(19);
  // Each value is two bytes, low byte first: 0x3c00 has the biased exponent 15 and an empty
  // mantissa, so it is 2^0 = 1; 0xc000 is -2 and 0x3800 is 0.5.
  blob->uint8Data = {0x00, 0x3c, 0x00, 0xc0, 0x00, 0x38};  // 1, -2, 0.5
  InterpreterPtr interpreter = loadModel(pack(*net));
  ScheduleConfig config;
  // Keeping "c" makes the constant available through getOutput.
  config.keepTensors = {"c"};
  Session* session = interpreter->createSession(config);
  ASSERT_NE(session, nullptr);
  const Tensor* c = session->getOutput("c");
  ASSERT_NE(c->host<float>(), nullptr);
  EXPECT_EQ(c->host<float>()[0], 1.0f);
  EXPECT_EQ(c->host<float>()[1], -2.0f);
  EXPECT_EQ(c->host<float>()[2], 0.5f);

  blob->uint8Data.resize(5);  // one byte short
  // `c` belongs to a session of the interpreter replaced here, so it is not read past this point.
  interpreter = loadModel(pack(*net));
  const nexo::test::LogCapture log(rtc::LS_ERROR);
  EXPECT_EQ(interpreter->createSession(config), nullptr);
  EXPECT_TRUE(log.Contains("[Tavro]Schedule Const init errorcode = 5"));
}

// A static net: in -> ReLU r, and a tensor v described by one region over `in`.
std::vector<uint8_t> staticNet(int sourceOffset, std::vector<int> strides) {
  ModelBuilder b;
  const int in = b.input("in", {1, 4}, DataFormat_NCHW);
  b.op1(OpType_ReLU, "r", {in});
  b.setUsage(2);
  auto net = unpack(b.finish());
  // "v" gets index 2, after "in" and "r". No operator produces it; its content is described only
  // by the region below.
  net->tensorNames.push_back("v");
  for (int index = 0; index < 3; ++index) {
    auto descriptor = std::make_unique<TensorDescriptorT>();
    descriptor->index = index;
    descriptor->blob = std::make_unique<BlobT>();
    descriptor->blob->dims = {1, 4};
    if (index == 2) {
      auto region = std::make_unique<RegionEntryT>();
      region->src = std::make_unique<StrideViewT>();
      region->src->offset = sourceOffset;
      // With size {1, 1, 4}, the elements read are offset + k * stride[2] for k from 0 to 3.
      // Offset 0 and stride 1 read elements 0 to 3, which is all of the four-element source.
      region->src->stride = strides;
      region->dst = std::make_unique<StrideViewT>();
      region->dst->stride = {4, 4, 1};
      region->size = {1, 1, 4};
      region->origin = 0;
      descriptor->regions.push_back(std::move(region));
    }
    net->tensorDescriptors.push_back(std::move(descriptor));
  }
  return pack(*net);
}

TEST_F(SessionTest, StaticNetsKeepTheirModelAndStayInsideTheirTensors) {
  InterpreterPtr interpreter = loadModel(staticNet(0, {4, 4, 1}));
  ScheduleConfig config;
  config.keepTensors = {"r"};
  Session* session = interpreter->createSession(config);
  ASSERT_NE(session, nullptr);
  interpreter->releaseModel();
  EXPECT_NE(interpreter->createSession(config), nullptr);  // a static net keeps its bytes

  // In turn: offset 1 reads elements 1 to 4, one past the end; offset -1 starts before the tensor;
  // a stride of 2 reads 0, 2, 4 and 6; and the last has two strides where three are needed.
  const struct {
    int offset;
    std::vector<int> strides;
  } refused[] = {{1, {4, 4, 1}}, {-1, {4, 4, 1}}, {0, {4, 4, 2}}, {0, {4, 4}}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.offset);
    interpreter = loadModel(staticNet(c.offset, c.strides));
    ASSERT_NE(interpreter, nullptr);
    EXPECT_EQ(interpreter->createSession(config), nullptr);
  }
}

TEST_F(SessionTest, ConstantOperatorsAreFoldedAtEveryResize) {
  ModelBuilder b;
  const int in = b.input("in", {1, 4}, DataFormat_NCHW);
  b.op1(OpType_Sigmoid, "s", {in});
  const std::vector<float> values = {-1.5f, 2.0f, -0.25f, 3.0f};
  const int c = b.constant("c", {1, 4}, values);
  b.op1(OpType_ReLU, "rc", {c});
  InterpreterPtr interpreter = loadModel(b.finish());
  ScheduleConfig config;
  config.keepTensors = {"rc", "s"};
  Session* session = interpreter->createSession(config);
  ASSERT_NE(session, nullptr);
  // The first pass looks at the session as created, the second after a resize of "in" to {1, 5}.
  // "rc" depends only on the constant, so it holds {0, 2, 0, 3} both times, whatever the input's
  // shape.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    std::vector<std::string> names;
    for (const auto& info : session->pipelines()[0]->commandInfos()) names.push_back(info.name);
    EXPECT_EQ(names, (std::vector<std::string>{"s"}));  // the folded operator runs no more
    const Tensor* folded = session->getOutput("rc");
    ASSERT_NE(folded->host<float>(), nullptr);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(folded->host<float>()[i], std::max(values[i], 0.0f));
    Tensor* input = interpreter->getSessionInput(session, "in");
    interpreter->resizeTensor(input, {1, 4 + pass + 1});
    interpreter->resizeSession(session);
  }
}

TEST(Registries, CreatorsPluginsAndHostCopies) {
  registerBackendsOnce();
  EXPECT_EQ(getRuntimeCreator(3), nullptr);
  EXPECT_EQ(getRuntimeCreator(1), nullptr);
  BackendInfo info;
  info.forwardType = 3;
  const nexo::test::LogCapture log(rtc::LS_ERROR);
  EXPECT_EQ(RuntimeFactory::create(info), nullptr);
  EXPECT_EQ(log.Said("Tavro"), "Create Runtime Failed because no creator for 3\n");
  if (test::installTestBackend() || getRuntimeCreator(0) != nullptr) {
    const RuntimeCreator* first = getRuntimeCreator(0);
    // Slot 0 is taken, so the insert answers false and the earlier creator must stay in place.
    EXPECT_FALSE(insertRuntimeCreator(0, nullptr, false));
    EXPECT_EQ(getRuntimeCreator(0), first);
  }

  struct Kernel : PluginKernel {
    int value = 42;
  };
  EXPECT_EQ(createPluginKernel("tavro.test.absent"), nullptr);
  // The registry is process-wide: register once, so that a repeated run sees the same entry.
  static const bool added =
      addPluginKernel("tavro.test.kernel", [] { return std::make_unique<Kernel>(); });
  EXPECT_TRUE(added);
  // A name already in use is refused. The value 42 read below proves that the first factory was
  // kept and not replaced by this one, which returns null.
  EXPECT_FALSE(addPluginKernel("tavro.test.kernel", [] { return nullptr; }));
  auto kernel = createPluginKernel("tavro.test.kernel");
  ASSERT_NE(kernel, nullptr);
  EXPECT_EQ(static_cast<Kernel*>(kernel.get())->value, 42);

  // NCHW into NHWC, an index formula as the judge.
  std::unique_ptr<Tensor> nchw(Tensor::create<float>({2, 3, 2, 5}, nullptr, Tensor::kChannelFirst));
  std::unique_ptr<Tensor> nhwc(Tensor::create<float>({2, 2, 5, 3}, nullptr, Tensor::kChannelLast));
  std::unique_ptr<Tensor> packed(
      Tensor::create<float>({2, 3, 2, 5}, nullptr, Tensor::kChannelPacked4));
  // 2 * 3 * 2 * 5 = 60 elements, each holding its own NCHW position, so a value tells where it
  // came from.
  for (int i = 0; i < 60; ++i) nchw->host<float>()[i] = static_cast<float>(i);
  ASSERT_TRUE(copyHostTensor(nchw.get(), nhwc.get()));
  // The packed copy is made from the NHWC one, so it covers a second conversion and depends on the
  // first.
  ASSERT_TRUE(copyHostTensor(nhwc.get(), packed.get()));
  for (int b = 0; b < 2; ++b) {
    for (int c = 0; c < 3; ++c) {
      for (int i = 0; i < 10; ++i) {
        // `i` runs over height and width together. For b = 1, c = 2, i = 3 the value is 53,
        // expected at index 41 in NHWC and at 54 in the packed tensor, where each pixel takes four
        // slots for three channels. The fourth slot is not checked.
        const float expected = static_cast<float>((b * 3 + c) * 10 + i);
        EXPECT_EQ(nhwc->host<float>()[(b * 10 + i) * 3 + c], expected);
        EXPECT_EQ(packed->host<float>()[(b * 10 + i) * 4 + c], expected);
      }
    }
  }
  // Width 4 instead of 5, so the shapes do not match.
  std::unique_ptr<Tensor> other(
      Tensor::create<float>({2, 3, 2, 4}, nullptr, Tensor::kChannelFirst));
  EXPECT_FALSE(copyHostTensor(nchw.get(), other.get()));  // a failed conversion is no copy
  std::unique_ptr<Tensor> noMemory(Tensor::createWithShape({2, 3, 2, 5}, ElementType::of<float>()));
  EXPECT_FALSE(copyHostTensor(nchw.get(), noMemory.get()));
}

}  // namespace
}  // namespace Tavro
