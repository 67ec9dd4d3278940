// Model and weight files come from downloads, so every byte of them is outside input.

#include <memory>

#include "fuzz/fuzz_targets.h"
#include "inference/aai/model/aai_model_file.h"
#include "inference/tavro/backend/cpu/cpu_backend.h"
#include "inference/tavro/interpreter/interpreter.h"
#include "inference/tavro/interpreter/registries.h"
#include "inference/tavro/support/model_builder.h"
#include "support/files.h"

namespace nexo::test {
namespace {

// Loads a Tavro model, schedules a session on the CPU and resizes it once.
void LoadTavroModel(std::span<const uint8_t> input) {
  static const bool registered = Tavro::insertRuntimeCreator(
      Tavro::ForwardType_CPU, Tavro::registerCPURuntimeCreator(), false);
  (void)registered;
  const std::unique_ptr<Tavro::Interpreter, void (*)(Tavro::Interpreter*)> interpreter(
      Tavro::Interpreter::createFromBuffer(input.data(), input.size()),
      Tavro::Interpreter::destroy);
  if (!interpreter) return;
  Tavro::ScheduleConfig config;
  config.threadCount = 1;
  Tavro::Session* session = interpreter->createSession(config);
  if (session == nullptr) return;
  interpreter->resizeSession(session);
  interpreter->releaseSession(session);
}

std::vector<Bytes> TavroModelSeeds() {
  Tavro::test::ModelBuilder net;
  const int in = net.input("in", {1, 3, 8, 8});
  Tavro::test::ConvolutionShape shape;
  shape.inputCount = 3;
  shape.outputCount = 4;
  shape.kernelX = shape.kernelY = 3;
  shape.padX = shape.padY = 1;
  const int conv = net.convolution("conv", in, shape, 7);
  const int pooled = net.pool("pool", net.relu("relu", conv), 2, 2, 0, false);
  net.markOutput(net.softmax("softmax", net.reshape("flat", pooled, {1, 64}), 1));
  return {net.finish()};
}

// Reads an aai weight file of as many weights as its bytes can hold before the digest.
void ReadAaiWeights(std::span<const uint8_t> input) {
  static const TempDir dir;
  const std::string path = dir.File("weights.bin");
  WriteBytes(path, input);
  const int32_t count =
      input.size() < AAI_MODEL_DIGEST_BYTES ? 0 : (input.size() - AAI_MODEL_DIGEST_BYTES) / 4;
  std::vector<float> weights(count);
  aai_read_model_file(weights.data(), count, path.c_str());
}

std::vector<Bytes> AaiWeightSeeds() {
  static const TempDir dir;
  const std::string path = dir.File("seed.bin");
  const float weights[] = {0.5f, -1.25f, 3.0f, 1e-3f};
  aai_write_model_file(weights, 4, path.c_str());
  return {ReadBytes(path)};
}

}  // namespace

std::vector<FuzzTarget> InferenceFuzzTargets() {
  return {
      {"tavro-model", LoadTavroModel, TavroModelSeeds},
      {"aai-weights", ReadAaiWeights, AaiWeightSeeds},
  };
}

}  // namespace nexo::test
