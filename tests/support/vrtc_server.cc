/*
 * Runs a loopback UDP server for tests, whose one background thread reads datagrams, puts them
 * through simulated loss, a rate limit and a delay, then answers signalling and hands media to an
 * RtpReceiverPeer. ReceiveAll fills delayed_ and HandleUntil empties it in arrival order. The
 * thread and the public methods share state under mutex_, and helpers such as EndSession and
 * SendTo expect it to be held already. on_datagram and on_publish run with it held, so they must
 * not call a method that locks. A publish opens session_; a goodbye turns it into ending_ until
 * late media has had its time.
 */
#include "support/vrtc_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <iterator>
#include <limits>
#include <system_error>

#include "os/clock.h"

namespace nexo::test {
namespace {

// The longest Run sleeps with nothing to read, and so roughly how late a delayed datagram can be
// handled.
constexpr int kPollMs = 2;
constexpr int kGiveUpMs = 5000;  // A recording can afford to wait for a lost packet.
// How long a publisher's goodbye may have overtaken the media it sent before it, on the way.
constexpr int64_t kStragglersMs = 500;
constexpr int kReceiveBufferSize = 4 << 20;
constexpr int64_t kBottleneckRoomUs = 500'000;
constexpr int kMaxDatagramsPerTurn = 256;
// recvfrom cuts a longer datagram down to this size.
constexpr size_t kMaxDatagramSize = 8192;

constexpr uint16_t kOk = 200;
constexpr uint16_t kNotFound = 404;
constexpr uint16_t kNeedsCookie = 601;

// Takes host and port in host byte order, the form in which Address keeps them, so an address read
// by ReceiveAll can be passed back unchanged.
sockaddr_in SocketAddress(uint32_t host, uint16_t port) {
  return {.sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {htonl(host)}};
}

sockaddr_in6 Ipv6Loopback(uint16_t port) {
  return {.sin6_family = AF_INET6, .sin6_port = htons(port), .sin6_addr = in6addr_loopback};
}

os::FileDescriptor Listen(uint16_t port, bool ipv6) {
  os::FileDescriptor udp(
      socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  // With port 0 the kernel picks a free port on bind, which is why the constructor asks LocalPort
  // for the real one.
  const sockaddr_in address = SocketAddress(INADDR_LOOPBACK, port);
  const sockaddr_in6 address6 = Ipv6Loopback(port);
  const int bound =
      !udp.valid() ? -1
      : ipv6       ? bind(udp.get(), reinterpret_cast<const sockaddr*>(&address6), sizeof(address6))
                   : bind(udp.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  // Covers a failed socket() as well as a failed bind(), as errno still holds the error of
  // whichever failed.
  if (bound != 0) throw std::system_error(errno, std::generic_category(), "cannot listen");
  setsockopt(udp.get(), SOL_SOCKET, SO_RCVBUF, &kReceiveBufferSize, sizeof(kReceiveBufferSize));
  return udp;
}

// Of IPv4 and IPv6 alike: both keep the port at the same place.
uint16_t LocalPort(const os::FileDescriptor& udp) {
  sockaddr_in6 address{};
  socklen_t size = sizeof(address);
  getsockname(udp.get(), reinterpret_cast<sockaddr*>(&address), &size);
  return ntohs(address.sin6_port);
}

// RTCP packet types fall in 192 to 223 when they share a port with RTP. Payload type 96 gives 96,
// or 224 with the marker bit, and counts as RTP; a signalling packet has 204 and does not. Needs
// at least two bytes, which ReceiveAll ensures.
bool IsRtp(const vrtc::Bytes& bytes) { return bytes[1] < 192 || bytes[1] > 223; }

// The video payload type and the extension id that a publish request proposes.
RtpReceiverPeer::Options ProposedMedia(const vrtc::Items& publish) {
  constexpr uint8_t kVideoTrackTag = 3;
  constexpr uint8_t kPayloadTypeTag = 1;
  constexpr uint8_t kExtensionsTag = 2;
  constexpr uint8_t kTransportSequenceType = 1;

  RtpReceiverPeer::Options config;
  const vrtc::Items tracks = publish.List(vrtc::kTracksTag);
  config.payload_types = {
      {tracks.List(kVideoTrackTag).Number(kPayloadTypeTag), RtpReceiverPeer::Media::kH264}};
  config.give_up_ms = kGiveUpMs;
  const vrtc::Bytes pairs =
      publish.List(vrtc::kCommonTag).List(vrtc::kSdpHeaderTag).Get(kExtensionsTag);
  // The value is a run of type and id byte pairs: 1, 3, 2, 5 gives transport_sequence_id 3. An odd
  // byte at the end is ignored.
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    if (pairs[i] == kTransportSequenceType) config.transport_sequence_id = pairs[i + 1];
  }
  return config;
}

std::vector<uint8_t> Join(const std::vector<VrtcServer::Frame>& frames) {
  std::vector<uint8_t> bytes;
  for (const auto& frame : frames) std::ranges::copy(frame.data, std::back_inserter(bytes));
  return bytes;
}

}  // namespace

// Members initialize in the order of their declaration: socket_ reads the parameter before
// options_ takes its contents, and stopped_ reads options_ after that. The thread starts last,
// once the default handlers are in place.
VrtcServer::VrtcServer(Options options)
    : socket_(Listen(options.port, options.ipv6)),
      port_(LocalPort(socket_)),
      options_(std::move(options)),
      stopped_(!options_.started) {
  if (!options_.on_video) {
    // Also decides whether requests and sender reports are recorded. A given on_audio has no
    // influence on it.
    keeps_media_ = true;
    options_.on_video = [this](Frame frame) { video_frames_.push_back(std::move(frame)); };
  }
  if (!options_.on_audio) {
    options_.on_audio = [this](Frame frame) { audio_frames_.push_back(std::move(frame)); };
  }
  thread_ = std::thread([this] { Run(); });
}

VrtcServer::~VrtcServer() {
  // Run sees the flag after its current turn, so the join waits for one short poll and the work
  // that follows. It must come before the members that the thread uses are destroyed.
  quit_ = true;
  thread_.join();
}

std::string VrtcServer::Url(std::string_view name) const {
  const std::string host = options_.ipv6 ? "[::1]" : "127.0.0.1";
  return "vrtc://" + host + "/live/" + std::string(name) + "?slb_ip=" + host + ":" +
         std::to_string(port_);
}

void VrtcServer::Refuse(uint16_t code) {
  const std::lock_guard lock(mutex_);
  publish_code_ = code;
}

void VrtcServer::RequireCookie(std::string cookie) {
  const std::lock_guard lock(mutex_);
  cookie_ = std::move(cookie);
}

// Expects 0 to 100, since ReceiveAll divides it by 100 to get a probability.
void VrtcServer::SetLoss(double percent) {
  const std::lock_guard lock(mutex_);
  loss_percent_ = percent;
}

// Applies to datagrams read from now on; those already in delayed_ keep their due time.
void VrtcServer::SetDelay(int64_t delay_ms) {
  const std::lock_guard lock(mutex_);
  delay_ms_ = delay_ms;
}

void VrtcServer::SetRate(int64_t bits_per_second) {
  const std::lock_guard lock(mutex_);
  bits_per_second_ = bits_per_second;
}

void VrtcServer::SetSilent(bool silent) {
  const std::lock_guard lock(mutex_);
  silent_ = silent;
}

void VrtcServer::Stop() {
  const std::lock_guard lock(mutex_);
  // Takes in what has already reached the socket, up to one turn's worth, because once stopped_ is
  // set ReceiveAll discards what it reads.
  ReceiveAll();
  stopped_ = true;
  // The largest time makes every delayed datagram due now. As stopped_ is already set, requests
  // among them are processed but get no answer.
  HandleUntil(std::numeric_limits<int64_t>::max());
  EndSession();
}

void VrtcServer::Start() {
  const std::lock_guard lock(mutex_);
  stopped_ = false;
}

void VrtcServer::SendDisconnect() {
  const std::lock_guard lock(mutex_);
  if (!session_) return;
  vrtc::Signal request{vrtc::kDisc, vrtc::kRequest, next_msgid_++};
  request.items.AddNumber(vrtc::kCodeTag, kOk, 2).AddText(vrtc::kTextTag, "server closing");
  // Must precede EndSession, which clears the publisher's address. Unlike a goodbye from the
  // publisher, this leaves no time for stragglers.
  SendTo(session_->publisher, request.Pack());
  EndSession();
}

void VrtcServer::SendRequest(uint8_t subtype, const vrtc::Items& items) {
  const std::lock_guard lock(mutex_);
  if (!session_) return;
  SendTo(session_->publisher, vrtc::Signal{subtype, vrtc::kRequest, next_msgid_++, items}.Pack());
}

void VrtcServer::SendDatagram(std::span<const uint8_t> datagram) {
  const std::lock_guard lock(mutex_);
  if (session_) SendTo(session_->publisher, datagram);
}

void VrtcServer::RequestKeyFrame() {
  const std::lock_guard lock(mutex_);
  // media_ always holds a value while session_ does, since BeginSession creates it first.
  if (session_) media_->RequestKeyFrame();
}

int VrtcServer::publish_count() const {
  const std::lock_guard lock(mutex_);
  return publish_count_;
}

bool VrtcServer::publishing() const {
  const std::lock_guard lock(mutex_);
  return session_.has_value();
}

std::vector<vrtc::Signal> VrtcServer::requests(uint8_t subtype) const {
  const std::lock_guard lock(mutex_);
  std::vector<vrtc::Signal> found;
  std::ranges::copy_if(requests_, std::back_inserter(found),
                       [&](const vrtc::Signal& request) { return request.subtype == subtype; });
  return found;
}

RtpReceiverPeer::Stats VrtcServer::media_stats() const {
  const std::lock_guard lock(mutex_);
  // media_ outlives its session, so the numbers stay readable until the next publish replaces it.
  return media_ ? media_->stats() : RtpReceiverPeer::Stats{};
}

VrtcServer::PictureAccount VrtcServer::pictures() const {
  const std::lock_guard lock(mutex_);
  PictureAccount account = ended_pictures_;
  // After EndSession the same counts are in both ended_pictures_ and media_. Without the flag, a
  // finished session of 10 pictures would show up as 20.
  if (media_ && !media_counted_) {
    account.received += media_->stats().pictures;
    account.incomplete += media_->stats().incomplete_pictures;
    account.behind_a_loss += media_->stats().pictures_behind_a_loss;
  }
  account.written = pictures_written_;
  account.behind_a_loss += pictures_before_key_frame_;
  return account;
}

size_t VrtcServer::video_frame_count() const {
  const std::lock_guard lock(mutex_);
  return video_frames_.size();
}

size_t VrtcServer::audio_frame_count() const {
  const std::lock_guard lock(mutex_);
  return audio_frames_.size();
}

std::vector<VrtcServer::Frame> VrtcServer::video_frames() const {
  const std::lock_guard lock(mutex_);
  return video_frames_;
}

std::vector<VrtcServer::SenderTime> VrtcServer::sender_reports() const {
  const std::lock_guard lock(mutex_);
  return sender_reports_;
}

std::vector<VrtcServer::Frame> VrtcServer::audio_frames() const {
  const std::lock_guard lock(mutex_);
  return audio_frames_;
}

// The getter locks and returns a copy, so the joining runs without the lock. Locking here too
// would deadlock.
std::vector<uint8_t> VrtcServer::video_bytes() const { return Join(video_frames()); }
std::vector<uint8_t> VrtcServer::audio_bytes() const { return Join(audio_frames()); }

void VrtcServer::Run() {
  while (!quit_) {
    pollfd readable{.fd = socket_.get(), .events = POLLIN};
    // Waits outside the lock so that callers can get in. The timeout lets delayed datagrams and
    // timers proceed when nothing arrives.
    poll(&readable, 1, kPollMs);
    const std::lock_guard lock(mutex_);
    ReceiveAll();
    HandleUntil(os::MonotonicMillis());
    // Comes after HandleUntil, so stragglers that are due in this turn still reach media_ before
    // the session is closed.
    if (ending_ && os::MonotonicMillis() >= ending_->until_ms) EndSession();
    if (session_) media_->Process(os::MonotonicMicros());
  }
}

void VrtcServer::ReceiveAll() {
  std::array<uint8_t, kMaxDatagramSize> buffer;
  // The cap keeps a steady flood from holding the lock forever. What is left stays in the socket,
  // and the next poll returns at once.
  for (int i = 0; i < kMaxDatagramsPerTurn; ++i) {
    sockaddr_in6 from{};  // Large enough for either family; the port stands at one place.
    socklen_t from_size = sizeof(from);
    const ssize_t size = recvfrom(socket_.get(), buffer.data(), buffer.size(), 0,
                                  reinterpret_cast<sockaddr*>(&from), &from_size);
    if (size < 0) return;
    const uint16_t from_port = ntohs(from.sin6_port);
    const uint32_t from_host =
        options_.ipv6 ? 0 : ntohl(reinterpret_cast<const sockaddr_in&>(from).sin_addr.s_addr);
    if (options_.on_datagram) {
      options_.on_datagram(from_port, std::span(buffer).first(static_cast<size_t>(size)));
    }
    // Reading goes on while stopped, so that old datagrams do not pile up and surface after Start.
    // Shorter ones lack the second byte that IsRtp reads.
    if (stopped_ || size < 2) continue;

    vrtc::Bytes bytes(buffer.begin(), buffer.begin() + size);
    // Signalling and RTCP are spared and draw no random number, so the pattern of loss depends on
    // the RTP packets alone. A lost packet takes no room in the bottleneck.
    if (IsRtp(bytes) && std::bernoulli_distribution(loss_percent_ / 100)(random_)) continue;
    const std::optional<int64_t> through_us = PassBottleneck(bytes.size());
    if (!through_us) continue;
    delayed_.push_back({std::move(bytes), {from_host, from_port}, *through_us / 1000 + delay_ms_});
  }
}

// Returns when the datagram will be through, or nothing if there is no room for it.
std::optional<int64_t> VrtcServer::PassBottleneck(size_t bytes) {
  const int64_t now_us = os::MonotonicMicros();
  // Also keeps a zero rate away from the division below.
  if (bits_per_second_ == 0) return now_us;
  // Looks at the backlog before this datagram is added, so the last one let in may end beyond the
  // half second.
  if (link_free_us_ > now_us + kBottleneckRoomUs) return std::nullopt;
  // At 1,000,000 bits per second, 1250 bytes take 10,000 us. On an idle link the first is through
  // at now + 10,000 and a second in the same instant at now + 20,000.
  link_free_us_ =
      std::max(link_free_us_, now_us) + static_cast<int64_t>(bytes) * 8'000'000 / bits_per_second_;
  return link_free_us_;
}

void VrtcServer::HandleUntil(int64_t now_ms) {
  // Only the front is checked, which keeps arrival order: after the delay drops from 100 ms to 0,
  // new datagrams still wait behind the older ones. The pop follows Handle, which works on a
  // reference to the front.
  for (; !delayed_.empty() && delayed_.front().due_ms <= now_ms; delayed_.pop_front()) {
    Handle(delayed_.front());
  }
}

void VrtcServer::Handle(const Datagram& datagram) {
  if (const std::optional<vrtc::Signal> signal = vrtc::Signal::Parse(datagram.bytes)) {
    // Responses from the publisher are recognized but ignored, and do not reach media_.
    if (signal->form == vrtc::kRequest) OnRequest(*signal, datagram.from);
  } else if (IsPublisher(datagram.from) || (ending_ && ending_->publisher == datagram.from)) {
    media_->OnPacket(datagram.bytes, os::MonotonicMicros());
  }
}

void VrtcServer::OnRequest(const vrtc::Signal& request, const Address& from) {
  // Recorded before any decision, so refused requests and resent copies are included.
  if (keeps_media_) requests_.push_back(request);
  switch (request.subtype) {
    case vrtc::kPub:
      return SendTo(from, OnPublish(request, from).Pack());
    case vrtc::kPubUpdate:
      return SendTo(from, request.Accept("update").Pack());
    case vrtc::kHeartbeat:
      return SendTo(from, request.Answer(IsPublisher(from) ? kOk : kNotFound).Pack());
    case vrtc::kStop:
    case vrtc::kDisc:
      // Only the publisher can end the session, but anyone gets a 200, so a resent goodbye is
      // answered as well.
      if (IsPublisher(from)) EndSessionAfterStragglers();
      return SendTo(from, request.Answer(kOk).Pack());
    default:
      return;
  }
}

vrtc::Signal VrtcServer::OnPublish(const vrtc::Signal& request, const Address& from) {
  // A refusal takes precedence over the cookie check.
  if (publish_code_ != kOk) return request.Answer(publish_code_);
  if (!cookie_.empty() && request.items.List(vrtc::kCommonTag).Text(vrtc::kCookieTag) != cookie_) {
    vrtc::Signal answer = request.Answer(kNeedsCookie);
    answer.items.Add(vrtc::kCommonTag, vrtc::Items().AddText(vrtc::kCookieTag, cookie_));
    return answer;
  }
  // A publisher that missed the answer repeats the same message id. It gets the same trace id
  // again, and its running session is not restarted.
  const bool is_copy = IsPublisher(from) && session_->publish_msgid == request.msgid;
  // While silent no answer leaves, so no session begins either; a copy that arrives after the
  // silence opens it.
  if (!is_copy && !silent_) BeginSession(request, from);
  return request.Accept("trace-" + std::to_string(publish_count_));
}

void VrtcServer::BeginSession(const vrtc::Signal& request, const Address& from) {
  // Flushes and counts the previous session, running or ending, before emplace below destroys its
  // media_.
  EndSession();
  RtpReceiverPeer::Options config = ProposedMedia(request.items);
  config.send_rtcp = [this, from](std::span<const uint8_t> rtcp) { SendTo(from, rtcp); };
  if (keeps_media_) {
    config.on_sender_report = [this](SenderTime report) { sender_reports_.push_back(report); };
  }
  // has_key_frame belongs to this session's handler and starts false. Two delta pictures, a key
  // frame and another delta count as two before the key frame and two written.
  config.on_frame = [this, has_key_frame = false](Frame frame) mutable {
    if (frame.media == RtpReceiverPeer::Media::kAudio) return options_.on_audio(std::move(frame));
    has_key_frame |= frame.key;
    if (!has_key_frame) {
      ++pictures_before_key_frame_;
      return media_->RequestKeyFrame();
    }
    ++pictures_written_;
    options_.on_video(std::move(frame));
  };
  media_.emplace(std::move(config));
  media_counted_ = false;
  session_ = {from, request.msgid};
  ++publish_count_;
  if (options_.on_publish) options_.on_publish();
}

void VrtcServer::EndSession() {
  // Lets the counts be added just once per session; with neither state set, a further call changes
  // nothing.
  if (session_ || ending_) {
    // The stats are read after this, so that pictures settled by the flush are included.
    media_->Flush(os::MonotonicMicros());
    ended_pictures_.received += media_->stats().pictures;
    ended_pictures_.incomplete += media_->stats().incomplete_pictures;
    ended_pictures_.behind_a_loss += media_->stats().pictures_behind_a_loss;
    media_counted_ = true;
  }
  session_.reset();
  ending_.reset();
}

// The session ends for signalling at once; packets that left before the goodbye and arrive after
// it still count, until they can no longer be on their way.
void VrtcServer::EndSessionAfterStragglers() {
  if (!session_) return;
  // From here on publishing() is false and heartbeats get 404, while Handle still accepts media
  // from this address. A new publish cuts the wait short through EndSession.
  ending_ = {session_->publisher, os::MonotonicMillis() + kStragglersMs};
  session_.reset();
}

bool VrtcServer::IsPublisher(const Address& address) const {
  return session_ && session_->publisher == address;
}

void VrtcServer::SendTo(const Address& address, std::span<const uint8_t> datagram) const {
  // Answers, RTCP and test datagrams all leave through here, so this one check silences them
  // together.
  if (silent_ || stopped_) return;
  if (options_.ipv6) {
    const sockaddr_in6 to = Ipv6Loopback(address.port);
    sendto(socket_.get(), datagram.data(), datagram.size(), 0,
           reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    return;
  }
  const sockaddr_in to = SocketAddress(address.host, address.port);
  sendto(socket_.get(), datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
         sizeof(to));
}

}  // namespace nexo::test
