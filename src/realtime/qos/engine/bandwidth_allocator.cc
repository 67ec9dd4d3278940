/*
 * Divides a total bitrate among the streams and splits what each video stream gets into media and
 * protection. Update prepares one result for each input, in the same order, and the helpers rely
 * on an index meaning the same stream in both lists. A switch then selects the method: Allocate
 * serves audio first and lets VideoDistribution pour out the rest in rounds, while AllocateLegacy
 * divides the video budget by profile in a single pass. Both log only when SharesChanged reports a
 * difference.
 */
#include "realtime/qos/engine/bandwidth_allocator.h"

#include <algorithm>
#include <iomanip>
#include <sstream>
#include <string>
#include <utility>

#include "realtime/common/gray_switches.h"
#include "realtime/common/rqse_log.h"

namespace rtqos {
namespace {

using Inputs = std::span<const bw_alloc_in_t>;
using Results = std::span<bw_alloc_out_t>;

// The two floors hold even if the total does not cover them, so the shares can add up to more than
// the total. With 25000 bit/s for audio and one video stream, the audio cap of 17500 is raised to
// 20000 and the remaining 5000 to 10000, which makes 30000.
constexpr int64_t kMinAudioBps = 20'000;
constexpr int64_t kMinVideoBps = 10'000;
constexpr double kMaxAudioShareBesideVideo = 0.7;
constexpr double kMaxProtectionShare = 0.55;

// Sums up one group of streams. The sum has 64 bits, so adding many profiles does not overflow.
struct Demand {
  void Add(const bw_alloc_in_t& stream) {
    ++count;
    profile_bps += stream.profile_bps;
  }

  int count = 0;
  int64_t profile_bps = 0;
};

// The floor is applied last and wins over the cap. With a total of 100000 and 80000 wanted, audio
// gets 70000 beside video and 80000 alone.
int64_t AudioShare(uint32_t total_bps, int64_t wanted_bps, bool beside_video) {
  const int64_t cap =
      beside_video ? static_cast<int64_t>(total_bps * kMaxAudioShareBesideVideo) : total_bps;
  return std::max(std::min(cap, wanted_bps), kMinAudioBps);
}

// Divides `result.stream_bps`. Returns the share of it that is media.
double SplitProtection(const bw_alloc_in_t& stream, bw_alloc_out_t& result) {
  // Converting before adding keeps the sum from wrapping. Retransmissions count as protection, so
  // their share ends up in alloc_red.
  const double protection = static_cast<double>(stream.sent_red) + stream.sent_arq;
  const double all = protection + stream.sent_media;
  // If nothing was sent yet, everything goes to media and there is no division by 0. With 80 of
  // media, 15 of redundancy and 5 of retransmission sent, a fifth of the stream goes to
  // protection.
  const double share = all > 0 ? std::min(kMaxProtectionShare, protection / all) : 0;
  result.alloc_media = static_cast<uint32_t>((1 - share) * result.stream_bps);
  result.alloc_red = static_cast<uint32_t>(share * result.stream_bps);
  return 1 - share;
}

// Pours a budget into the pushed video streams, in rounds, until it is spent or all are full. A
// scarce budget is divided equally. One that covers every profile is divided by profile, and fills
// a stream to twice that.
class VideoDistribution {
 public:
  // The demand must be that of the pushed video streams in the same list, because its sums are
  // counted down as streams fill up. Whether the budget is enough is settled once, here, so the
  // way of dividing does not change between rounds.
  VideoDistribution(Inputs streams, Results results, const Demand& demand, int64_t budget_bps)
      : streams_(streams),
        results_(results),
        has_enough_bitrate_(demand.count > 0 && budget_bps >= demand.profile_bps),
        remain_bps_(budget_bps),
        open_profile_bps_(demand.profile_bps),
        open_streams_(demand.count) {}

  // With 300000 bit/s for profiles of 300000 and 100000, the first round offers each 150001. The
  // second stream is full at 100000, and the next round gives the 49999 left over to the first,
  // which ends at 200001. The budget can thus end slightly below 0, so the loop tests for more
  // than 0.
  void Run() {
    RQSE_LOG(LS_VERBOSE) << "bw_alloc: start  : target_all_video_allocate_bitrate " << remain_bps_;
    while (remain_bps_ > 0 && open_streams_ > 0 && open_profile_bps_ > 0) RunRound();
    RQSE_LOG(LS_VERBOSE) << "bw_alloc: end: remain_video_bitrate" << remain_bps_;
  }

  bool has_enough_bitrate() const { return has_enough_bitrate_; }
  int64_t remain_bps() const { return remain_bps_; }
  int64_t open_profile_bps() const { return open_profile_bps_; }

 private:
  // How many times its profile a stream may receive before it is full.
  int max_count() const { return has_enough_bitrate_ ? 2 : 1; }

  void RunRound() {
    // Budget and stream count are fixed for the round, so that an equal division does not depend
    // on the order of the streams. The open profile sum does shrink within a round: with 900000
    // for profiles of 200000 and 100000, the first fills up at 400000, the second is then weighed
    // against itself alone and fills up at 200000, and 300000 remains.
    const int64_t round_bps = remain_bps_;
    const int active = open_streams_;
    for (size_t i = 0; i < streams_.size() && open_profile_bps_ > 0; ++i) {
      const bw_alloc_in_t& stream = streams_[i];
      bw_alloc_out_t& result = results_[i];
      if (!stream.pushed_video() || result.is_max_bitrate) continue;
      // The extra bit makes sure that each share is at least 1, so the rounds make progress even
      // when the weighted share is cut down to 0.
      const auto share = static_cast<int64_t>(Weight(stream, active) * round_bps + 1);
      Give(stream, share, result);
      RQSE_LOG(LS_VERBOSE) << "bw_alloc:  stream_type " << static_cast<int>(stream.type)
                           << " total_stream_bps " << result.stream_bps << " stream_bps " << share
                           << " is_max_bitrate " << result.is_max_bitrate << " max_count "
                           << max_count() << " has_enough_bitrate " << has_enough_bitrate_
                           << " active_stream_num " << active << " remain_video_bitrate "
                           << remain_bps_ << " bitrate_for_allocate " << round_bps;
    }
  }

  double Weight(const bw_alloc_in_t& stream, int active) const {
    const int64_t open_kbps = open_profile_bps_ / 1000;
    // Profiles that add up to less than 1000 bit/s come to 0 kbit/s here; an equal division avoids
    // dividing by that.
    if (!has_enough_bitrate_ || open_kbps == 0) return 1.0 / active;
    return static_cast<double>(stream.profile_bps / 1000) / static_cast<double>(open_kbps);
  }

  // Adds a share to what the stream has from earlier rounds. Both limits are checked, so the lower
  // one decides, and reaching the cap or passing the subscriber's limit closes the stream.
  void Give(const bw_alloc_in_t& stream, int64_t share, bw_alloc_out_t& result) {
    int64_t granted = result.stream_bps + share;
    // A limit of 0 means that there is none.
    if (stream.down_limit != 0 && granted > stream.down_limit) {
      RQSE_LOG(LS_VERBOSE) << "bw_alloc: stream_type " << static_cast<int>(stream.type)
                           << " stream_bps " << share << " total_stream_bps " << granted
                           << " subscribe_limit_bps " << stream.down_limit;
      granted = stream.down_limit;
      result.is_max_bitrate = true;
    }
    // The product is formed in 64 bits, since doubling a large profile could overflow 32.
    if (const int64_t cap = int64_t{stream.profile_bps} * max_count(); granted >= cap) {
      granted = cap;
      result.is_max_bitrate = true;
    }
    // This happens once for a stream, because RunRound skips it from then on. Its profile no
    // longer weighs on the shares of the others.
    if (result.is_max_bitrate) {
      open_profile_bps_ -= stream.profile_bps;
      --open_streams_;
    }
    // Only the growth is charged, so this must come before stream_bps is overwritten. The raise to
    // the video floor comes afterwards and is not charged.
    remain_bps_ -= granted - result.stream_bps;
    result.stream_bps = static_cast<uint32_t>(std::max(granted, kMinVideoBps));
  }

  const Inputs streams_;
  const Results results_;
  const bool has_enough_bitrate_;
  int64_t remain_bps_;
  // Of the streams that are not yet full.
  int64_t open_profile_bps_;
  int open_streams_;
};

// What a screen was given beyond its needs goes to the cameras that are short of their profile.
void PassOnScreenSurplus(Inputs streams, Results results) {
  int64_t surplus = 0;
  for (size_t i = 0; i < streams.size(); ++i) {
    const bw_alloc_in_t& in = streams[i];
    const bw_alloc_out_t& out = results[i];
    // Both parts must exceed their need before either counts, which also keeps the two differences
    // below from wrapping. A screen with 500000 of media for a profile of 400000, and 50000 of
    // protection where 30000 was sent, has 120000 to pass on.
    if (in.type == StreamType::kScreen && out.alloc_red > in.sent_red &&
        out.alloc_media > in.profile_bps) {
      surplus += int64_t{out.alloc_red - in.sent_red} + (out.alloc_media - in.profile_bps);
    }
  }
  for (size_t i = 0; i < streams.size() && surplus > 0; ++i) {
    // The difference is taken in 64 bits with a sign, so that a camera above its profile comes out
    // negative and is skipped.
    const int64_t need = int64_t{streams[i].profile_bps} - results[i].alloc_media;
    if (!streams[i].pushed() || !IsCamera(streams[i].type) || need <= 0) continue;
    results[i].alloc_media += static_cast<uint32_t>(std::min(surplus, need));
    // The whole need is subtracted even if it was only partly met; a surplus of 0 or less then
    // ends the loop. With 120000 left and 150000 needed, the camera gets 120000 and the surplus
    // becomes -30000.
    surplus -= need;
  }
}

std::string Describe(Inputs streams, Results results) {
  std::ostringstream text;
  text << std::fixed << std::setprecision(3);
  for (size_t i = 0; i < streams.size(); ++i) {
    const bw_alloc_in_t& in = streams[i];
    const bw_alloc_out_t& out = results[i];
    // Streams that were given no media are left out of the text.
    if (out.alloc_media == 0) continue;
    text << "bw_alloc: type " << static_cast<int>(in.type) << ", prfile_bps:" << in.profile_bps
         << ", down_limit:" << in.down_limit << ", out_stream_bps:" << out.stream_bps
         << ", out_steam_ratio:" << out.stream_ratio << ", out_media_ratio:" << out.media_ratio
         << ", out_alloc_media:" << out.alloc_media << ", out_alloc_red:" << out.alloc_red
         << ", out_alloc_arq:0, is_max_bitrate: " << out.is_max_bitrate
         << ", in_sent_media:" << in.sent_media << ", in_sent_red:" << in.sent_red
         << ", in_sent_arq:" << in.sent_arq << ", in_red_cnt:" << in.red_cnt
         << ", in_red_br:" << in.red_br << ", in_push_reason:" << static_cast<int>(in.push_reason)
         << "\r";
  }
  return text.str();
}

std::string DescribeLegacy(Inputs streams, Results results) {
  std::ostringstream text;
  for (size_t i = 0; i < streams.size(); ++i) {
    const bw_alloc_in_t& in = streams[i];
    const bw_alloc_out_t& out = results[i];
    if (out.alloc_media == 0) continue;
    text << ", type:" << static_cast<int>(in.type) << ", down_limit:" << in.down_limit
         << ", alloc_stream:" << out.alloc_media + out.alloc_red
         << ", alloc_media:" << out.alloc_media << ", alloc_red:" << out.alloc_red
         << ", alloc_arq:0, sent_media:" << in.sent_media << ", sent_red:" << in.sent_red
         << ", sent_arq:" << in.sent_arq << ", red_cnt:" << in.red_cnt << ", red_br:" << in.red_br
         << ", push_reason:" << static_cast<int>(in.push_reason) << "\r";
  }
  return text.str();
}

}  // namespace

// These starting values are what callers read until the first Update that has streams.
QosBandwidthAllocator::QosBandwidthAllocator()
    : results_{{.type = StreamType::kAudio, .alloc_media = 80'000},
               {.type = StreamType::kLarge, .alloc_media = 250'000},
               {.type = StreamType::kSmall, .alloc_media = 100'000},
               {.type = StreamType::kSuper, .alloc_media = 400'000},
               {.type = StreamType::kScreen, .alloc_media = 400'000}} {}

void QosBandwidthAllocator::Update(Inputs streams, uint32_t total_bps) {
  // An empty list leaves the previous results in force.
  if (streams.empty()) return;
  results_.clear();
  for (const bw_alloc_in_t& stream : streams) {
    // The tag is carried over, so that streams of the same type can be told apart. A stream that
    // is not pushed keeps this otherwise empty result.
    results_.push_back({.type = stream.type, .tag = stream.tag});
  }
  if (Gray().enable_new_bandwidth_allocator) {
    Allocate(streams, total_bps);
  } else {
    AllocateLegacy(streams, total_bps);
  }
}

bw_alloc_out_t QosBandwidthAllocator::Get(StreamType type) const {
  // This finds the first result of the type; if there are several, the others can be read only
  // through GetAll. An unknown type gives a result with nothing but the type set.
  const auto found = std::ranges::find(results_, type, &bw_alloc_out_t::type);
  return found != results_.end() ? *found : bw_alloc_out_t{.type = type};
}

std::vector<bw_alloc_out_t> QosBandwidthAllocator::GetAll(size_t max_count) const {
  // A count beyond the number of results is cut down to it, so the end of the range stays within
  // the vector.
  const auto count = static_cast<std::ptrdiff_t>(std::min(max_count, results_.size()));
  return {results_.begin(), results_.begin() + count};
}

void QosBandwidthAllocator::Allocate(Inputs streams, uint32_t total_bps) {
  Demand audio, video;
  for (const bw_alloc_in_t& stream : streams) {
    // Streams that are not pushed enter neither sum and so take nothing from the others.
    if (stream.pushed()) (stream.pushed_video() ? video : audio).Add(stream);
  }
  const int64_t audio_bps =
      audio.count > 0 ? AudioShare(total_bps, audio.profile_bps, video.count > 0) : 0;
  // The subtraction is signed: with a total of 15000 and the audio floor of 20000 it gives -5000,
  // which becomes the video floor instead of wrapping to a huge budget.
  const int64_t video_bps = video.count > 0 ? std::max(total_bps - audio_bps, kMinVideoBps) : 0;

  // The distribution writes into results_ through a span, so the vector must not change its size
  // while it is in use.
  VideoDistribution distribution(streams, results_, video, video_bps);
  distribution.Run();

  for (size_t i = 0; i < streams.size(); ++i) {
    bw_alloc_out_t& result = results_[i];
    if (!streams[i].pushed()) continue;
    if (streams[i].pushed_video()) {
      // The split works on the final stream_bps, so it has to wait until the distribution has run.
      result.media_ratio = SplitProtection(streams[i], result);
    } else {
      // Pushed audio streams divide the audio share equally, and all of it is media. The count
      // cannot be 0 here, since this stream was counted above.
      result.stream_bps = result.alloc_media = static_cast<uint32_t>(audio_bps / audio.count);
      result.media_ratio = 1;
    }
    // A total of 0 leaves the ratio at its default instead of dividing by 0.
    if (total_bps > 0) result.stream_ratio = static_cast<double>(result.stream_bps) / total_bps;
  }

  if (!SharesChanged()) return;
  RQSE_LOG(LS_INFO) << "bw_alloc: total_bps:" << total_bps << ", has_enough_bitrate "
                    << distribution.has_enough_bitrate() << ", remain_video_bitrate "
                    << distribution.remain_bps() << ", max_video_profile_bitrate "
                    << distribution.open_profile_bps() << ", targt_ab:" << audio_bps
                    << ", target_vb:" << video_bps << "\r" << Describe(streams, results_) << "\n";
}

void QosBandwidthAllocator::AllocateLegacy(Inputs streams, uint32_t total_bps) {
  Demand audio, video;
  int64_t audio_red_bps = 0;
  for (const bw_alloc_in_t& stream : streams) {
    if (stream.type == StreamType::kAudio) {
      audio.Add(stream);
      audio_red_bps += stream.red_br;
    } else if (stream.pushed()) {
      video.Add(stream);
    }
  }
  const int64_t audio_bps = AudioShare(total_bps, audio.profile_bps, video.profile_bps != 0);
  const int64_t video_bps = std::max(total_bps - audio_red_bps, kMinVideoBps);

  for (size_t i = 0; i < streams.size(); ++i) {
    const bw_alloc_in_t& stream = streams[i];
    bw_alloc_out_t& result = results_[i];
    if (!stream.pushed()) continue;
    if (!stream.pushed_video()) {
      result.alloc_media = static_cast<uint32_t>(audio_bps);
      result.stream_bps = static_cast<uint32_t>(audio_red_bps);
    } else if (video.profile_bps > 0) {
      const double weight = static_cast<double>(stream.profile_bps) / video.profile_bps;
      const auto share = static_cast<uint32_t>(weight * video_bps);
      // What a subscriber's limit cuts off is not given to other streams in this loop. With 300000
      // for profiles of 200000 and 100000 and a limit of 150000 on the first, they get 150000 and
      // about 100000.
      result.stream_bps = stream.down_limit != 0 ? std::min(share, stream.down_limit) : share;
      SplitProtection(stream, result);
    }
  }
  // The surplus can only be known once every stream has been split, so this follows the loop.
  PassOnScreenSurplus(streams, results_);

  if (!SharesChanged()) return;
  RQSE_LOG(LS_INFO) << "bw_alloc: total_bps:" << total_bps << DescribeLegacy(streams, results_)
                    << "\n";
}

// Tells whether a stream type gained or lost its media share since the last call. It also stores
// the new state, so it must be called once for each allocation: a second call would return false.
// A mere change of the amount does not count.
bool QosBandwidthAllocator::SharesChanged() {
  std::array<bool, kStreamTypeCount> has_share;
  for (size_t type = 0; type < kStreamTypeCount; ++type) {
    // The index is cast to the type, so the stream types must be numbered from 0 without gaps. For
    // several streams of one type, the first stands for all.
    has_share[type] = Get(static_cast<StreamType>(type)).alloc_media != 0;
  }
  return std::exchange(had_share_, has_share) != has_share;
}

}  // namespace rtqos
