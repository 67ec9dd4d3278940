/*
 * Runs echo cancellation on 128-sample blocks behind an interface of 160-sample frames.
 * ProcessFrame first corrects the read position of the far buffer, then queues the bands,
 * processes the blocks that are complete and drains the output queues. Within a block, band 0 and
 * the matching far window pass through one of two linear filters, and the suppressor turns the
 * result into the output of the bands in use. What the suppressor finds about divergence reaches
 * the adaptive filter one block later.
 */
#include "audio/processing/echo/aec_core_corvyn.h"

#include <atomic>
#include <utility>

#include "audio/processing/debug/module_log.h"
#include "audio/processing/dsp/sample_math.h"

namespace corvyn_apm {
namespace {

// Signed copies, so that delay differences and backward moves are not computed in unsigned
// arithmetic.
constexpr int kBlock = kAecBlockLength;
constexpr int kFrame = kAecFrameLength;
// The most that frames can leave over when they are cut into blocks.
constexpr size_t kOutputLag = 96;
// The far buffer moves once the known delay has grown by this much less than a block.
constexpr int kDelayBias = 32;

// Numbers the dump files of the cores in this process.
std::atomic<int> dump_counter = 0;

}  // namespace

AecCore::AecCore(KernelSet kernels)
    : filter_(settings_, kernels),
      mdf_(kExtendedPartitions * kAecBlockLength, kernels),
      suppressor_(settings_, filter_, mdf_, kernels) {
  Init({});
  if (kernels == KernelSet::kSse2) APM_LOG("[core] sse2\n");
}

AecCore::~AecCore() {
  if (dump_enabled_) APM_LOG("[core] dump files are closed, inner, %0x.\n", LogAddress(this));
  dump_counter = 0;
}

void AecCore::Init(BandLayout layout) {
  // Assigned in place because the filter holds a reference to settings_. Members not named here
  // return to their defaults, among them 12 partitions and no multi-delay filter.
  settings_ = {.rate_factor = layout.band_rate() / 8000,
               .bands = layout.bands,
               .extended_filter = settings_.extended_filter,
               .refined_filter = settings_.refined_filter,
               .delay_agnostic = settings_.delay_agnostic};
  metrics_enabled_ = false;
  delay_logging_ = true;

  far_buffer_.Clear();
  free_far_blocks_ = kFarBufferBlocks;
  system_delay_ = known_delay_ = 0;
  for (Band& band : bands_) {
    band.input.Clear();
    band.output.Clear();
    // After each of four frames 32, 64, 96 and 0 input samples are left over, so the blocks yield
    // 128, 128, 128 and 256 samples. With 96 zeros in front the queue holds 64, 32, 0 and 96 after
    // each read and never runs short.
    band.output.PutZeros(kOutputLag);
    band.previous_near = {};
  }

  filter_.Reset();
  mdf_.Reset();
  suppressor_.Reset();
  metrics_ = {};
  if (dump_enabled_) RestartDumps();
}

void AecCore::SetConfig(NlpMode nlp_mode, bool metrics, bool delay_logging) {
  settings_.nlp_mode = nlp_mode;
  mdf_.residual_estimator().set_mode(nlp_mode);
  metrics_enabled_ = metrics;
  // Asking for metrics starts the statistics over, even when they were already on.
  if (metrics) metrics_ = {};
  // The delay-agnostic switch is read at this moment, so turning it on later does not change
  // delay_logging_.
  delay_logging_ = delay_logging || settings_.delay_agnostic;
}

void AecCore::EnableExtendedFilter(bool enable) {
  settings_.extended_filter = enable;
  settings_.partitions = enable ? kExtendedPartitions : kNormalPartitions;
}

void AecCore::RestartStartup() {
  suppressor_.RestartStartup();
  mdf_.residual_estimator().set_start_up_counter(kAecStartUpBlocks);
}

void AecCore::BufferFarendBlock(const AecBlock& block) {
  // Taken before the write, so 0 records that the buffer was full and has just been emptied.
  // system_delay_ is left to the caller.
  free_far_blocks_ = far_buffer_.AvailableWrite();
  if (free_far_blocks_ == 0) far_buffer_.Clear();
  far_buffer_.Write({&block, 1});
}

int AecCore::MoveFarendBlocks(int blocks) {
  const auto moved = static_cast<int>(far_buffer_.MoveReadPosition(blocks));
  // Counts the blocks really moved, not those asked for. A rewind is negative and raises the
  // delay: -3 blocks add 384 samples.
  system_delay_ -= moved * kBlock;
  return moved;
}

void AecCore::ProcessFrame(FloatBands& frame, int known_delay) {
  if (frame.length() != kAecFrameLength) return;
  // When the far end has run dry, old blocks serve again rather than none.
  if (system_delay_ < kFrame) MoveFarendBlocks(-(settings_.rate_factor + 1));
  if (!settings_.delay_agnostic) FollowKnownDelay(known_delay);

  // Bands of the frame beyond this count pass through unchanged.
  const size_t bands = std::min(frame.bands(), settings_.bands);
  for (size_t b = 0; b < bands; ++b) bands_[b].input.Put(frame[b]);
  while (bands_[0].input.size() >= kAecBlockLength) ProcessBlock(bands);
  for (size_t b = 0; b < bands; ++b) bands_[b].output.GetAndFill(frame[b]);
  // The near end has caught up with one frame of far end.
  system_delay_ -= kFrame;
}

// The bias and the division, which truncates toward zero, give hysteresis. From a known delay of
// 0, a new one of 95 moves nothing, while 96 gives (0 - 96 - 32) / 128 = -1 and rewinds one block;
// a skip forward needs a drop of 160.
void AecCore::FollowKnownDelay(int known_delay) {
  const int move_elements = (known_delay_ - known_delay - kDelayBias) / kBlock;
  if (move_elements == 0) return;
  // Goes to the buffer directly, so system_delay_ stays as it is.
  const auto moved_elements = static_cast<int>(far_buffer_.MoveReadPosition(move_elements));
  APM_LOG("[core] knownDelay = %d, knownDelay = %d, move_elements = %d, moved_elements = %d\n",
          known_delay_, known_delay, move_elements, moved_elements);
  // Advances by the blocks really moved, so what the buffer could not do is tried again with the
  // next frame.
  known_delay_ -= moved_elements * kBlock;
}

AecWindow AecCore::NextFarWindow() {
  // Each window overlaps the one before by a block: one step back and two blocks read make a net
  // advance of one. With nothing left to read, two steps back repeat the latest pair.
  far_buffer_.MoveReadPosition(far_buffer_.AvailableRead() == 0 ? -2 : -1);
  std::array<AecBlock, 2> blocks{};
  far_buffer_.Read(blocks);
  return Concatenate(blocks[0], blocks[1]);
}

void AecCore::ProcessBlock(size_t bands) {
  AecBandBlocks near{}, out{};
  for (size_t b = 0; b < bands; ++b) {
    bands_[b].input.GetAndFill(near[b]);
    // The previous near block is both the older half of the suppressor's window and the initial
    // content of the output, which keeps the upper bands aligned with band 0.
    out[b] = std::exchange(bands_[b].previous_near, near[b]);
  }
  const AecWindow far = NextFarWindow();

  const AecBlock linear_output = RunLinearFilter(far, near[0]);
  suppressor_.Process(far, Concatenate(out[0], near[0]), linear_output, out);
  for (size_t b = 0; b < bands; ++b) bands_[b].output.Put(out[b]);

  if (metrics_enabled_) {
    metrics_.Update({.far = NewerHalf(far),
                     .near = near[0],
                     .linear_output = linear_output,
                     .output = out[0],
                     .has_echo = suppressor_.echo_state() != 0});
  }
  if (dump_enabled_) {
    dumps_.far.WriteSaturated(NewerHalf(far));
    dumps_.near.WriteSaturated(near[0]);
    dumps_.out.WriteSaturated(out[0]);
  }
}

AecBlock AecCore::RunLinearFilter(const AecWindow& far, const AecBlock& near) {
  filter_.TrackFarEnd(far);
  if (!settings_.use_mdf) {
    // The flag comes from an earlier block, as the suppressor runs after the filter. With a
    // cleared response, Cancel passes this block through unchanged and learns anew.
    if (!settings_.extended_filter && suppressor_.TakeExtremeDivergence()) filter_.ClearResponse();
    return filter_.Cancel(near);
  }

  AecPcmBlock near_samples, far_samples;
  FloatToInt16(near, near_samples);
  FloatToInt16(NewerHalf(far), far_samples);
  AecBlock output;
  Int16ToFloat(mdf_.Cancel(near_samples, far_samples), output);
  suppressor_.set_delay_index(static_cast<size_t>(mdf_.strongest_block()));
  // A filter that was reset has to converge again, so the suppressor turns cautious too.
  if (mdf_.was_reset()) suppressor_.RestartStartup();
  return output;
}

void AecCore::EnableDump(bool enable, bool restart) {
  // Switching off only stops the writing. The files stay open, and a later enable without
  // `restart` continues them.
  dump_enabled_ = enable;
  if (!enable) return;
  // Reopens under the same number, so the check below then finds the files open and no new number
  // is used.
  if (restart) RestartDumps();
  if (dumps_.is_open()) return;
  OpenDumps(dump_counter++);
  APM_LOG("[core] dump files are created, inner, %d, %0x.\n", dumps_.number, LogAddress(this));
}

void AecCore::OpenDumps(int number) {
  dumps_ = {};  // Flushes before the same files are opened again.
  dumps_ = {.number = number,
            .near = DumpFile::Numbered("near_inner", number),
            .far = DumpFile::Numbered("far_inner", number),
            .out = DumpFile::Numbered("out_inner", number)};
}

void AecCore::RestartDumps() {
  if (!dumps_.is_open()) return;
  // The number is passed by value and so outlives the clearing of dumps_ in OpenDumps.
  OpenDumps(dumps_.number);
  APM_LOG("[core] dump files are reset, inner, %d, %0x.\n", dumps_.number, LogAddress(this));
}

}  // namespace corvyn_apm
