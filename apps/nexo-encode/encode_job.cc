/*
 * Runs one clip through the H.264 encoder, start to finish, and measures the result. The clip's
 * header and the user's settings become the encoder's parameters; then each frame is read into one
 * reused buffer, encoded and appended to the output. The encoder is wrapped so that its first
 * error line becomes the text of the exception that ends the job. The stream's file is created
 * only once the encoder has accepted the parameters, so refused settings leave an older output as
 * it was.
 */
#include "encode_job.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "h264/common/codec_trace.h"
#include "h264/encoder/params/presets.h"
#include "h264/encoder/params/pusher_settings.h"
#include "h264/encoder/svc_encoder.h"
#include "platform/y4m_reader.h"

namespace nexo_encode {
namespace {

constexpr double kMinFrameRate = 1;
constexpr double kMaxFrameRate = 60;
constexpr int kMinSide = 16;
constexpr size_t kLongestDumpPath = 255;

[[noreturn]] void Fail(const std::string& message) { throw std::runtime_error(message); }

h264::SvcEncodeParamExt MakeParam(const Settings& settings, const platform::Y4mReader& reader) {
  // The encoder plans for 1 to 60 pictures a second. A clip outside that range is coded as if it
  // were played slower or faster, with the bits a picture that its own rate gives.
  const double frame_rate = std::clamp(reader.frame_rate(), kMinFrameRate, kMaxFrameRate);
  h264::PusherStream stream{.width = reader.width(),
                            .height = reader.height(),
                            .frame_rate = static_cast<float>(frame_rate),
                            .screen_content = settings.screen,
                            .threads = settings.threads};
  const double bitrate = settings.bitrate_kbps ? *settings.bitrate_kbps * 1000.0 : stream.bitrate;
  // Keeps the bits per picture when the rate was clamped: 3000 kbit/s at 120 pictures a second
  // becomes 1500 at 60, 25,000 bits a picture either way. The cap matters for slow clips: 288,000
  // kbit/s at 0.1 a second, coded as 1, would be 2.88 billion, more than an int32_t holds.
  stream.bitrate =
      static_cast<int32_t>(std::min<double>(bitrate * frame_rate / reader.frame_rate(), INT32_MAX));
  // An explicit 0 is passed on as a value; only an unset option keeps the default.
  stream.key_frame_interval = settings.gop.value_or(stream.key_frame_interval);

  h264::SvcEncodeParamExt param = h264::PusherEncodeParams(stream);
  h264::SvcSpatialLayerParam& layer = param.sSpatialLayers[0];
  // The preset comes before the single choices below, so that an explicit entropy coder or QP has
  // the last word.
  if (settings.preset) h264::ApplyEncodingPreset(param, *settings.preset);
  if (settings.cabac) param.iEntropyCodingModeFlag = *settings.cabac ? 1 : 0;
  if (settings.qp) {
    param.iRCMode = h264::RC_DISABLED_MODE;
    param.bEnableAdaptiveQuant = false;  // It would move the QP of P pictures.
    layer.iDLayerQp = *settings.qp;
  }
  // The same command gives the same stream.
  if (settings.threads > 1) param.bBalanceSliceLoad = false;
  // Only a full-range clip needs the flag, since H.264 takes the range as limited where the stream
  // says nothing.
  if (reader.full_range()) layer.sVui = {.bSignalTypePresent = true, .bFullRangeFlag = true};
  param.bReconDumpOn = !settings.reconstruction.empty();
  param.uiCpuFeatureMask = settings.cpu_mask;
  return param;
}

// The encoder, with its first error kept for the user in place of its trace.
class Encoder {
 public:
  Encoder() : encoder_(h264::MakeSvcEncoder()) {
    if (!encoder_) Fail("out of memory");
    const int level = h264::kTraceError;
    const h264::TraceCallback callback = KeepFirstError;
    // The encoder is given the address of first_error_, so an Encoder must stay where it was built
    // and not be moved.
    void* const context = &first_error_;
    encoder_->SetOption(h264::ENCODER_OPTION_LOG_LEVEL, &level);
    encoder_->SetOption(h264::ENCODER_OPTION_TRACE_CONTEXT, &context);
    encoder_->SetOption(h264::ENCODER_OPTION_TRACE_CALLBACK, &callback);
  }

  void Initialize(const h264::SvcEncodeParamExt& param, const std::string& reconstruction) {
    if (encoder_->InitializeExt(&param) != h264::cmResultOk) {
      Fail("the encoder refuses these settings: " + first_error_);
    }
    const h264::DumpFileRequest dump{.pFileName = reconstruction.c_str()};
    encoder_->SetOption(h264::ENCODER_OPTION_RECON_DUMP_FILE, &dump);
  }

  // The access unit, which is empty for a skipped picture and holds until the next call.
  std::string_view Encode(const h264::SourcePicture& picture) {
    // Only the encoder's own call is timed; reading frames and writing the stream stay out of the
    // reported speed.
    const auto start = std::chrono::steady_clock::now();
    const int result = encoder_->EncodeFrame(&picture, &output_);
    time_inside_ += std::chrono::steady_clock::now() - start;
    if (result == h264::cmMemoryError) Fail("a picture is larger coded than raw; raise the QP");
    // An error line in the trace fails the job even when the call itself reports success.
    if (result != h264::cmResultOk || !first_error_.empty()) Fail("cannot encode: " + first_error_);
    // The pointer is the first layer's but the length the whole frame's, which relies on the
    // layers lying one after another in memory.
    return {reinterpret_cast<const char*>(output_.sLayerInfo[0].pPayload),
            static_cast<size_t>(output_.iFrameSize)};
  }

  double seconds_inside() const { return time_inside_.count(); }

 private:
  static int KeepFirstError(void* context, int /*level*/, const char* line) {
    constexpr std::string_view kEndOfPrefix = "Error:";
    std::string& kept = *static_cast<std::string*>(context);
    const std::string_view text = line;
    // Later lines are dropped, so the first cause is not replaced by its consequences. A line
    // ending in "Error:bad size" is kept as "bad size".
    if (kept.empty()) kept = text.substr(text.find(kEndOfPrefix) + kEndOfPrefix.size());
    return 0;
  }

  // Declared before encoder_ and so destroyed after it: a trace line written while the encoder is
  // torn down still has a string to go to.
  std::string first_error_;
  std::unique_ptr<h264::ISVCEncoder> encoder_;
  h264::FrameBsInfo output_;
  std::chrono::duration<double> time_inside_{};
};

// Copies no samples: the planes point into `frame`, which must outlive the result and keep its
// storage. For 5 x 3, luma takes 15 bytes, U starts at 15 and, being 3 x 2, puts V at 21.
h264::SourcePicture DescribeFrame(const platform::Y4mReader& reader, const uint8_t* frame) {
  const int chroma_width = (reader.width() + 1) / 2;
  const uint8_t* const u = frame + reader.width() * reader.height();
  return {.iStride = {reader.width(), chroma_width, chroma_width},
          .pPlane = {frame, u, u + chroma_width * ((reader.height() + 1) / 2)},
          .iPicWidth = reader.width(),
          .iPicHeight = reader.height()};
}

void OpenInput(const std::string& path, platform::Y4mReader& reader) {
  if (!reader.Open(path)) Fail(path + ": " + reader.error());
  if (reader.width() < kMinSide || reader.height() < kMinSide) {
    Fail(path + ": the encoder needs pictures of at least 16x16");
  }
}

// A new file at `path`, which is not the file `input` nor, when given, `other_output` (the
// encoder's reconstruction, which it writes by name beside the stream).
std::ofstream CreateOutput(const std::string& path, const std::string& input,
                           const std::string& other_output = {}) {
  // Has to come before the file is opened, which would empty the input. For a path that does not
  // exist yet, equivalent reports an error and returns false, so a new name passes.
  if (std::error_code ignored; std::filesystem::equivalent(path, input, ignored)) {
    Fail(path + ": is the input file");
  }
  if (std::error_code ignored;
      !other_output.empty() && std::filesystem::equivalent(path, other_output, ignored)) {
    Fail(path + ": is also the --recon file");
  }
  std::ofstream file(path, std::ios::binary);
  if (!file) Fail(path + ": cannot be created");
  return file;
}

}  // namespace

Summary Encode(const Settings& settings) {
  if (settings.reconstruction.size() > kLongestDumpPath) Fail("the --recon path is too long");
  platform::Y4mReader reader;
  OpenInput(settings.input, reader);
  const h264::SvcEncodeParamExt param = MakeParam(settings, reader);
  Encoder encoder;
  encoder.Initialize(param, settings.reconstruction);
  // The returned stream is closed at once; the call checks the name and leaves an empty file. That
  // file must exist before the next line, because equivalent can match --recon with the output
  // only when both are there.
  if (param.bReconDumpOn) CreateOutput(settings.reconstruction, settings.input);
  std::ofstream output = CreateOutput(settings.output, settings.input,
                                      param.bReconDumpOn ? settings.reconstruction : "");

  std::vector<uint8_t> frame(reader.frame_bytes());
  // Described once for all frames, as each read refills the same buffer.
  h264::SourcePicture picture = DescribeFrame(reader, frame.data());
  Summary summary;
  double bytes = 0;
  using ReadResult = platform::Y4mReader::ReadResult;
  for (ReadResult read; (read = reader.ReadFrame(frame)) != ReadResult::kEnd; ++summary.frames) {
    if (read == ReadResult::kError) Fail(settings.input + ": " + reader.error());
    // summary.frames is still this picture's index, counted from 0: at 25 pictures a second, index
    // 3 is stamped 120 ms. The rate is the encoder's, not the clip's where the two differ.
    picture.uiTimeStamp = std::llround(summary.frames * 1000.0 / param.fMaxFrameRate);
    const std::string_view unit = encoder.Encode(picture);
    summary.skipped += unit.empty();
    bytes += static_cast<double>(unit.size());
    output << unit;
  }
  // Also keeps the divisions by the frame count below from dividing by zero.
  if (summary.frames == 0) Fail(settings.input + ": holds no picture");
  // A failed write inside the loop leaves the stream failed, so this one check catches it as well.
  if (!output.flush()) Fail(settings.output + ": cannot be written");

  // Uses the clip's own rate, not the clamped one: 1,250,000 bytes in 300 frames at 30 a second
  // are 10,000 kbit over 10 seconds, so 1000 kbit/s.
  summary.kbps = bytes * 8 / 1000 * reader.frame_rate() / summary.frames;
  summary.fps = summary.frames / encoder.seconds_inside();
  return summary;
}

}  // namespace nexo_encode
