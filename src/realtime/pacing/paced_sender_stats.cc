/*
 * Turns the figures of one period into a single line of name and value pairs, which is logged and
 * also returned. Small accessors pick one figure from a queue, and two helpers add it up over
 * audio, video and screen, for first sends and for resends. The sums go into a table whose order
 * is the order of the text.
 */
#include "realtime/pacing/paced_sender_stats.h"

#include <utility>

#include "realtime/common/rqse_log.h"

namespace rtqos {

std::string StatsToString(const PacedSenderStats& stats) {
  using Queue = PacedSenderStats::Queue;
  constexpr int64_t kBytesPerKbit = 125;
  // 250,000 bytes give 2000, and a remainder is cut off. Sums are therefore converted once, after
  // adding: three queues of 100 bytes give 2, but would give 0 if each were converted alone.
  const auto kbps = [](int64_t bytes) { return bytes / kBytesPerKbit; };
  const auto first_sends = [&](auto of) {
    return of(stats.audio) + of(stats.video) + of(stats.screen);
  };
  const auto resends = [&](auto of) {
    return of(stats.audio_retransmission) + of(stats.video_retransmission) +
           of(stats.screen_retransmission);
  };
  const auto in = [](const Queue& queue) { return queue.in.bytes(); };
  const auto out = [](const Queue& queue) { return queue.out.bytes(); };
  const auto queued = [](const Queue& queue) { return queue.queued_bytes; };

  // `pbuffer_kbps` is the amount waiting in the queues, in kilobits, and not a rate. `pr_kbps` is
  // in kbps already and is not converted.
  const std::pair<const char*, int64_t> fields[] = {
      {"ai_bytes", in(stats.audio)},
      {"ao_bytes", out(stats.audio)},
      {"ab_bytes", queued(stats.audio)},
      {"vi_fps", stats.video.in.frames()},
      {"vi_bytes", in(stats.video)},
      {"vo_fps", stats.video.out.frames()},
      {"vo_bytes", out(stats.video)},
      {"vb_bytes", queued(stats.video)},
      {"si_fps", stats.screen.in.frames()},
      {"si_bytes", in(stats.screen)},
      {"so_fps", stats.screen.out.frames()},
      {"so_bytes", out(stats.screen)},
      {"sb_bytes", queued(stats.screen)},
      {"sb_frames", 0},
      {"pd_bytes", stats.padding_bytes},
      {"cw_bytes", stats.congestion_window_bytes},
      {"infly_bytes", stats.outstanding_bytes},
      {"ti_kbps", kbps(first_sends(in))},
      {"to_kbps", kbps(first_sends(out))},
      {"tri_kbps", kbps(resends(in))},
      {"tro_kbps", kbps(resends(out))},
      {"pr_kbps", stats.pacing_bitrate_kbps},
      {"pdelay_ms", stats.oldest_packet_age_ms},
      {"pbuffer_kbps", kbps(first_sends(queued) + resends(queued))},
      {"send_kbps", kbps(stats.sent_bytes)},
  };

  std::string text = "stats::";
  // Yields text such as "stats:: ai_bytes:1200 ao_bytes:900", closed by a semicolon.
  for (const auto& [name, value] : fields) {
    text.append(" ").append(name).append(":").append(std::to_string(value));
  }
  text += ';';
  RQSE_LOG(LS_INFO) << "[CC][PACER]" << text;
  return text;
}

}  // namespace rtqos
