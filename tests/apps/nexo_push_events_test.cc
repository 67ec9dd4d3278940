// The sample program's events as an application would drive its interface from them, in each
// mode, against a real RTMP server and the real-time peer; and what it says when a server refuses.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "rtmp/scripted_server.h"
#include "support/files.h"
#include "support/nginx_server.h"
#include "support/subprocess.h"
#include "support/tcp_proxy.h"
#include "support/tcp_socket.h"
#include "support/tools.h"
#include "support/wait.h"

namespace nexo::test {
namespace {

using testing::HasSubstr;
using testing::Not;

constexpr int kExitPushFailed = 1;

// One line of --json.
struct Event {
  std::string name;
  double time = 0;
  std::string code;
  std::string reason;
  std::string state;
  std::vector<std::string> keys;  // Of every field, in order.
};

std::vector<Event> EventsOf(const std::string& out) {
  std::vector<Event> events;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    rapidjson::Document json;
    json.Parse(line.c_str());
    EXPECT_TRUE(json.IsObject()) << line;
    if (!json.IsObject()) continue;
    const auto text = [&](const char* key) {
      return json.HasMember(key) && json[key].IsString() ? json[key].GetString() : "";
    };
    std::vector<std::string> keys;
    for (const auto& member : json.GetObject()) keys.emplace_back(member.name.GetString());
    events.push_back({text("event"), json["time"].GetDouble(), text("code"), text("reason"),
                      text("state"), keys});
  }
  return events;
}

int Count(const std::vector<Event>& events, std::string_view name) {
  return static_cast<int>(std::ranges::count(events, name, &Event::name));
}

// Where the first event of that name is; past the end if there is none.
size_t IndexOf(const std::vector<Event>& events, std::string_view name) {
  return std::ranges::find(events, name, &Event::name) - events.begin();
}

// A push given a --duration fails unless it is live that long after it began to connect, and a
// busy machine can keep even a push over loopback from that: such a run shows nothing of what the
// tests look at, so it is made again, until one is live in time or the patience runs out.
// `before_each` clears away what a try leaves that the next must not be judged by.
ProcessResult RunLiveInTime(const std::vector<std::string>& arguments,
                            const std::function<void()>& before_each = {}) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (true) {
    if (before_each) before_each();
    ProcessResult result = RunProcess(arguments);
    // The line may be followed by others, such as the one for output that could not be written.
    const bool ran_out = result.exit_code == kExitPushFailed &&
                         result.err.find(" was still connecting to ") != std::string::npos &&
                         result.err.find(" s ran out\n") != std::string::npos;
    if (!ran_out || std::chrono::steady_clock::now() > deadline) return result;
  }
}

// The real-time peer, listening until the object goes.
class VrtcPeer {
 public:
  explicit VrtcPeer(std::vector<std::string> options = {}) {
    std::filesystem::create_directories(dir_.File("out"));
    options.insert(options.begin(),
                   {ProgramPath("nexo-vrtc-peer"), "--port", "0", "--out", dir_.File("out")});
    process_ = std::make_unique<Subprocess>(options);
    EXPECT_TRUE(WaitUntil([&] { return process_->Out().ends_with('\n'); }));
    const std::string line = process_->Out();
    url_ = line.substr(line.find("vrtc://"), line.size() - 1 - line.find("vrtc://"));
  }
  ~VrtcPeer() {
    process_->Signal(SIGCONT);
    process_->Signal(SIGTERM);
  }

  const std::string& url() const { return url_; }
  // Stops it dead, as a server that hangs: it answers nothing, and closes nothing.
  void Freeze() { process_->Signal(SIGSTOP); }

 private:
  const TempDir dir_;
  std::unique_ptr<Subprocess> process_;
  std::string url_;
};

// A clip whose pictures mark their own number: a white square, then seven squares for the bits
// of the number, above noise that is new in every picture and so hard to code.
class MarkedClip {
 public:
  static constexpr int kWidth = 320;
  static constexpr int kHeight = 180;
  static constexpr int kFps = 30;
  static constexpr int kPictures = 90;  // It loops every three seconds.
  static constexpr int kSquare = 40;

  static void Write(const std::string& path) {
    std::string clip = "YUV4MPEG2 W320 H180 F30:1 Ip A1:1 C420jpeg\n";
    std::vector<uint8_t> picture(kWidth * kHeight * 3 / 2, 128);
    for (int number = 0; number < kPictures; ++number) {
      std::minstd_rand noise(number + 1);
      for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
          const int square = x / kSquare;
          const bool on = square == 0 || ((number >> (7 - square)) & 1) != 0;
          picture[y * kWidth + x] = y < kSquare ? (on ? 235 : 16) : noise() % 256;
        }
      }
      clip += "FRAME\n" + std::string(picture.begin(), picture.end());
    }
    WriteText(path, clip);
  }

  // The number in a decoded picture of the clip's size, if the picture shows one.
  static std::optional<int> NumberOf(std::span<const uint8_t> luma) {
    int number = 0;
    for (int square = 0; square < kWidth / kSquare; ++square) {
      int sum = 0;
      for (int y = kSquare / 4; y < kSquare * 3 / 4; ++y) {
        for (int x = kSquare / 4; x < kSquare * 3 / 4; ++x)
          sum += luma[y * kWidth + square * kSquare + x];
      }
      const int mean = sum / (kSquare * kSquare / 4);
      if (mean > 80 && mean < 170) return std::nullopt;
      if (square == 0 && mean < 128) return std::nullopt;
      if (square > 0) number = number * 2 + (mean > 128 ? 1 : 0);
    }
    return number < kPictures ? std::optional(number) : std::nullopt;
  }
};

// What the library's clock made of each application picture's time stamp, in the order the
// pictures came, as its log in `directory` says: the time stamp given and the one stamped, in
// microseconds.
struct Translation {
  int64_t given_us;
  int64_t stamped_us;
};
std::vector<Translation> TranslationsInTheLog(const std::filesystem::path& directory) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::ranges::sort(files);  // Named by the time they were begun.
  std::vector<Translation> translations;
  for (const auto& file : files) {
    std::istringstream lines(ReadText(file));
    for (std::string line; std::getline(lines, line);) {
      long long given = 0, read = 0, stamped = 0;
      const size_t at = line.find("picture of ");
      if (at != std::string::npos &&
          std::sscanf(line.c_str() + at, "picture of %lld us read at %lld us stamped %lld us",
                      &given, &read, &stamped) == 3) {
        translations.push_back({given, stamped});
      }
    }
  }
  return translations;
}

// What the engine's log says a push ended with.
struct PushTotals {
  long long given = 0;
  long long sent = 0;
  long long lost = 0;
  long long waiting = 0;  // Still on their way at the end, counted among the lost.
};

std::optional<PushTotals> PushTotalsInTheLog(const std::filesystem::path& directory) {
  std::optional<PushTotals> totals;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
    if (!entry.is_regular_file()) continue;
    std::istringstream lines(ReadText(entry.path()));
    for (std::string line; std::getline(lines, line);) {
      PushTotals read;
      const size_t at = line.find("push ended: ");
      if (at == std::string::npos) continue;
      if (std::sscanf(line.c_str() + at,
                      "push ended: %lld pictures given, %lld sent, %lld lost, of which %lld",
                      &read.given, &read.sent, &read.lost, &read.waiting) == 4) {
        totals = read;
      } else if (totals && line.find("once the transport had stopped") != std::string::npos) {
        // The transport's own count once it has stopped settles the figures read before: what it
        // sent meanwhile of those on their way, and what it threw out.
        std::sscanf(line.c_str() + at, "push ended: %lld sent, %lld lost", &totals->sent,
                    &totals->lost);
      }
    }
  }
  return totals;
}

// Whether a status line that shows the push's figures, not what it waits for, follows the first
// `event` in --json output.
bool StatusFollows(const std::string& out, std::string_view event) {
  constexpr std::string_view kStatus = "\"event\":\"status\",\"";
  constexpr std::string_view kWaiting = "state\"";
  for (size_t at = out.find(event); at != std::string::npos;) {
    at = out.find(kStatus, at);
    if (at == std::string::npos) return false;
    at += kStatus.size();
    if (out.compare(at, kWaiting.size(), kWaiting) != 0) return true;
  }
  return false;
}

// Ends each push that is still running with a Ctrl-C once `done` holds of its output; false if
// that took so long that only a hang explains it. A push that ends by itself is left to be judged.
[[nodiscard]] bool InterruptEachOnce(std::span<const std::unique_ptr<Subprocess>> pushes,
                                     const std::function<bool(const std::string& out)>& done) {
  std::vector<bool> left(pushes.size(), true);
  return WaitUntil([&] {
    for (size_t i = 0; i < pushes.size(); ++i) {
      if (!left[i]) continue;
      if (done(pushes[i]->Out())) {
        pushes[i]->Signal(SIGINT);
        left[i] = false;
      } else if (!pushes[i]->IsRunning()) {
        left[i] = false;
      }
    }
    return std::ranges::none_of(left, std::identity());
  });
}

std::vector<std::string> PushArguments(std::vector<std::string> options, const std::string& url) {
  options.insert(options.begin(), {ProgramPath("nexo-push"), "--json", "--size", "160x96"});
  options.push_back(url);
  return options;
}

// Each mode goes live once, says so once its media flows, and stops what it started. The pushes
// run side by side, each to a server of its own or a stream of its own, each until a status line
// has followed its first picture, however long a loaded machine takes to send it, and a Ctrl-C
// then ends it.
TEST(NexoPushEvents, EachModeSaysOnceThatItIsLiveAndStopsWhatItStarted) {
  const NginxServer nginx;
  const struct {
    const char* mode;
    std::vector<std::string> options;
    bool realtime;
  } cases[] = {
      {"rtmp", {}, false},
      {"rtmp-video-only", {"--video-only"}, false},
      {"rtmp-audio-only", {"--audio-only"}, false},
      {"rtmp-music", {"--music", SpeechPath()}, false},
      {"vrtc", {}, true},
      {"vrtc-video-only", {"--video-only"}, true},
      {"vrtc-audio-only", {"--audio-only"}, true},
  };
  std::vector<std::unique_ptr<VrtcPeer>> peers;
  std::vector<std::unique_ptr<Subprocess>> pushes;
  for (const auto& c : cases) {
    if (c.realtime) peers.push_back(std::make_unique<VrtcPeer>());
    const std::string url = c.realtime ? peers.back()->url() : nginx.Url(c.mode);
    pushes.push_back(std::make_unique<Subprocess>(PushArguments(c.options, url)));
  }
  ASSERT_TRUE(InterruptEachOnce(
      pushes, [](const std::string& out) { return StatusFollows(out, "firstFramePushed"); }));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].mode);
    const ProcessResult push = pushes[i]->Wait();
    EXPECT_EQ(push.exit_code, 0) << push.err;
    const std::vector<Event> events = EventsOf(push.out);
    EXPECT_EQ(Count(events, "pushStarted"), 1) << push.out;
    EXPECT_EQ(Count(events, "firstFramePushed"), 1) << push.out;
    EXPECT_LT(IndexOf(events, "pushStarted"), IndexOf(events, "firstFramePushed"));
    EXPECT_EQ(Count(events, "previewStopped"), Count(events, "previewStarted")) << push.out;
    // The music starts once, and again at each turn of its loop, after it has told of the end of
    // the turn before: a push that outlasts the file on a busy machine tells of each turn.
    const bool music = std::ranges::count(cases[i].options, "--music") > 0;
    std::vector<std::string> turns;
    for (const Event& event : events) {
      if (event.name.starts_with("music")) turns.push_back(event.name);
    }
    EXPECT_EQ(turns.empty(), !music) << push.out;
    for (size_t turn = 0; turn < turns.size(); ++turn) {
      EXPECT_EQ(turns[turn], turn % 2 == 0 ? "musicStarted" : "musicCompleted") << push.out;
    }
    // Once live, the status line shows the figures of what is pushed: a push of sound alone has
    // no frame rate and no video bitrate.
    const bool audio_only = std::ranges::count(cases[i].options, "--audio-only") > 0;
    const std::vector<std::string> figures =
        audio_only ? std::vector<std::string>{"time", "event", "kbps", "queue", "drops"}
                   : std::vector<std::string>{"time",       "event", "fps",  "kbps",
                                              "targetKbps", "queue", "drops"};
    const auto live = events.begin() + static_cast<std::ptrdiff_t>(IndexOf(events, "pushStarted"));
    const auto statuses = std::ranges::count(live, events.end(), "status", &Event::name);
    EXPECT_GE(statuses, 1) << push.out;
    for (auto event = live; event != events.end(); ++event) {
      if (event->name == "status") {
        EXPECT_EQ(event->keys, figures) << push.out;
      }
    }
    // The line that closes the push is no copy of one shown a moment before.
    std::istringstream lines(push.out);
    std::string line, previous;
    while (std::getline(lines, line)) {
      EXPECT_NE(line, previous) << push.out;
      previous = line;
    }
  }
}

// A push that the user ends with Ctrl-C closes with a status line, as one that ran its --duration
// does, in every mode: its drops count every picture up to the end.
TEST(NexoPushEvents, APushEndedByCtrlCOrItsDurationClosesWithAStatusLine) {
  const NginxServer nginx;
  const struct {
    const char* mode;
    std::vector<std::string> options;
    // No status line falls due within a push of one second, whatever the machine's speed: the
    // first is due as its time is up, and the line that closes it stands for that one.
  } cases[] = {{"camera", {}}, {"external", {"--external"}}, {"timed", {"--duration", "1"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const bool timed = !c.options.empty() && c.options.front() == "--duration";
    const std::vector<std::string> arguments = PushArguments(c.options, nginx.Url(c.mode));
    // What a push told to stop had shown by then, read while it still ran.
    std::ptrdiff_t before = 0;
    ProcessResult ended;
    if (timed) {
      ended = RunLiveInTime(arguments);
    } else {
      Subprocess push(arguments);
      ASSERT_TRUE(WaitUntil([&] {
        return push.Out().find("\"event\":\"status\",\"fps\"") != std::string::npos ||
               !push.IsRunning();
      })) << push.Out();
      before = std::ranges::count(EventsOf(push.Out()), "status", &Event::name);
      push.Signal(SIGINT);
      ended = push.Wait();
    }
    EXPECT_EQ(ended.exit_code, 0) << ended.err;
    const std::vector<Event> events = EventsOf(ended.out);
    if (timed) {
      const auto live =
          events.begin() + static_cast<std::ptrdiff_t>(IndexOf(events, "pushStarted"));
      EXPECT_EQ(std::ranges::count_if(live, events.end(),
                                      [](const Event& event) {
                                        return event.name == "status" &&
                                               std::ranges::count(event.keys, "fps") > 0;
                                      }),
                1)
          << ended.out;
    } else {
      EXPECT_GT(std::ranges::count(events, "status", &Event::name), before) << ended.out;
    }
    // The closing line tells of a push that has stopped: it follows "pushStopped".
    const auto last_status =
        std::ranges::find(events.rbegin(), events.rend(), "status", &Event::name);
    ASSERT_NE(last_status, events.rend()) << ended.out;
    EXPECT_LT(IndexOf(events, "pushStopped"), static_cast<size_t>(events.rend() - last_status - 1))
        << ended.out;
  }
}

// The sound packets that an FLV recording holds whole so far, as the server writes it: the AAC
// frames, not the configuration before them.
int SoundPacketsIn(const std::string& path) {
  const std::string flv = ReadText(path);
  constexpr size_t kFileHeader = 9 + 4;  // With the size of the tag before the first, 0.
  constexpr size_t kTagHeader = 11;
  constexpr size_t kTagTrailer = 4;
  constexpr uint8_t kSoundTag = 8;
  constexpr uint8_t kAacFrame = 1;
  int count = 0;
  for (size_t at = kFileHeader; at + kTagHeader <= flv.size();) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(flv[at + i]); };
    const size_t size = size_t{byte(1)} << 16 | size_t{byte(2)} << 8 | byte(3);
    if (at + kTagHeader + size + kTagTrailer > flv.size()) break;
    count += (byte(0) & 0x1f) == kSoundTag && size >= 2 && byte(kTagHeader + 1) == kAacFrame;
    at += kTagHeader + size + kTagTrailer;
  }
  return count;
}

// Whether a line of output, of either kind, that shows the push's figures, not what it waits for,
// follows the line of "pushStarted": the program has then seen itself live.
bool LiveStatusFollowsStart(const std::string& out) {
  std::istringstream lines(out);
  bool started = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("pushStarted") != std::string::npos) started = true;
    const bool figures =
        line.find("status") != std::string::npos && line.find("state") == std::string::npos;
    if (started && figures) return true;
  }
  return false;
}

// Runs `arguments` with standard output into a pipe that this test reads until the push has seen
// itself live, then closes, before a Ctrl-C ends the push: every line after that finds no reader.
// Broken pipes are ignored, so the program learns of it from its writes.
ProcessResult PushLiveThenCloseItsOutput(const std::vector<std::string>& arguments) {
  const TempDir dir;
  const std::string fifo = dir.File("out");
  EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::vector<std::string> command = {"/bin/sh", "-c",
                                      "trap '' PIPE; exec \"$0\" \"$@\" >'" + fifo + "'"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  Subprocess push(command);
  const int reader = open(fifo.c_str(), O_RDONLY);
  EXPECT_GE(reader, 0);
  std::string out;
  char buffer[4096];
  while (!LiveStatusFollowsStart(out)) {
    const ssize_t got = read(reader, buffer, sizeof buffer);
    if (got <= 0) break;  // The program ended by itself; its result is judged as it stands.
    out.append(buffer, static_cast<size_t>(got));
  }
  close(reader);
  push.Signal(SIGINT);
  ProcessResult result = push.Wait();
  result.out = out;
  return result;
}

// Lines that standard output cannot take (a full device, a pipe whose reader has gone) end a push
// that went well with a code of its own and the reason, where it exited with 0; a push that failed
// keeps its code. Help is output too.
TEST(NexoPushEvents, LinesThatStandardOutputCannotTakeEndThePushWithTheirOwnCode) {
  constexpr int kExitOutputLost = 3;
  const NginxServer nginx;
  const TcpSocket refusing = TcpSocket::ReservePort();
  const std::string lost = "nexo-push: its output could not be written";
  const struct {
    std::vector<std::string> arguments;
    int exit_code;
    bool live = false;  // Pushes until it is live, and loses its output then.
  } cases[] = {
      {PushArguments({}, nginx.Url("lines")), kExitOutputLost, true},
      {{ProgramPath("nexo-push"), nginx.Url("text")}, kExitOutputLost, true},
      {PushArguments({}, "rtmp://127.0.0.1:" + std::to_string(refusing.port()) + "/live/a"),
       kExitPushFailed},
      {{ProgramPath("nexo-push"), "--help"}, kExitOutputLost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    ProcessResult result;
    if (c.live) {
      result = PushLiveThenCloseItsOutput(c.arguments);
      EXPECT_TRUE(LiveStatusFollowsStart(result.out)) << result.out;
    } else {
      std::vector<std::string> arguments = c.arguments;
      arguments.insert(arguments.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full"});
      result = RunProcess(arguments);
    }
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
    EXPECT_THAT(result.err, HasSubstr(lost)) << result.err;
  }
}

// An application's pictures from a clip that holds one picture every 1000 s: the first is pushed
// at once, and the sound with it, and the push still ends at its --duration, or on a Ctrl-C once it
// is live, not when the next picture falls due. The stream, its sound too, begins with its first
// picture, which a loaded machine may not have sent when a second is up: the push ended by hand
// runs until the server has recorded the sound that follows that picture, and the timed one is
// judged by what it says it sent.
TEST(NexoPushEvents, AnExternalPushOfASlowClipEndsWhenToldTo) {
  const NginxServer nginx;
  const TempDir dir;
  constexpr int kSide = 16;
  const std::string clip = dir.File("slow.y4m");
  std::string text = "YUV4MPEG2 W16 H16 F1:1000 C420jpeg\n";
  for (int picture = 0; picture < 2; ++picture) {
    text += "FRAME\n" + std::string(kSide * kSide, '\x80') + std::string(kSide * kSide / 2, '\x80');
  }
  WriteText(clip, text);
  constexpr int kSoundPackets = 10;
  const struct {
    const char* mode;
    std::vector<std::string> options;
  } cases[] = {{"timed", {"--duration", "1"}}, {"ctrl-c", {}}};
  std::vector<long> said_first;  // The times each push said that its first picture went.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    std::vector<std::string> arguments = {ProgramPath("nexo-push"), "--json", "--external",
                                          "--video", clip};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    arguments.push_back(nginx.Url(c.mode));
    const bool timed = !c.options.empty();
    ProcessResult ended;
    if (timed) {
      ended = RunLiveInTime(arguments);
    } else {
      Subprocess push(arguments);
      const auto sound_recorded = [&] {
        for (const std::string& recording : nginx.Recordings()) {
          if (std::filesystem::path(recording).filename().string().starts_with(c.mode)) {
            return SoundPacketsIn(recording) > kSoundPackets;
          }
        }
        return false;
      };
      ASSERT_TRUE(WaitUntil([&] {
        return (push.Out().find("firstFramePushed") != std::string::npos && sound_recorded()) ||
               !push.IsRunning();
      })) << push.Out();
      push.Signal(SIGINT);
      ASSERT_TRUE(WaitUntil([&] { return !push.IsRunning(); })) << push.Out();
      ended = push.Wait();
    }
    EXPECT_EQ(ended.exit_code, 0) << ended.err;
    const std::vector<Event> events = EventsOf(ended.out);
    EXPECT_EQ(std::ranges::count(events, "pushStopped", &Event::name), 1) << ended.out;
    said_first.push_back(std::ranges::count(events, "firstFramePushed", &Event::name));
    if (timed) {
      EXPECT_LE(said_first.back(), 1) << ended.out;
    } else {
      EXPECT_EQ(said_first.back(), 1) << ended.out;
    }
  }
  ASSERT_TRUE(nginx.WaitUntilIdle());
  // The last of each mode: a push made again may have left one of a try before.
  const std::vector<std::string> recordings = nginx.Recordings();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].mode);
    const auto recording =
        std::ranges::find_if(recordings.rbegin(), recordings.rend(), [&](const std::string& path) {
          return std::filesystem::path(path).filename().string().starts_with(cases[i].mode);
        });
    ASSERT_NE(recording, recordings.rend());
    const ProcessResult video =
        Ffprobe({"-v", "error", "-select_streams", "v", "-count_frames", "-show_entries",
                 "stream=nb_read_frames", "-of", "csv=p=0", *recording});
    EXPECT_EQ(video.err, "");
    // A recording without pictures may have no video stream to count them in.
    const long pictures = std::isdigit(video.out[0]) != 0 ? std::stol(video.out) : 0;
    const ProcessResult sound = Ffprobe({"-v", "error", "-select_streams", "a", "-show_entries",
                                         "packet=pts_time", "-of", "csv=p=0", *recording});
    EXPECT_EQ(sound.err, "");
    const long sound_packets = std::ranges::count(sound.out, '\n');
    if (cases[i].options.empty()) {
      EXPECT_EQ(pictures, 1);
      EXPECT_GT(sound_packets, kSoundPackets);
    } else {
      // The time may be up after the picture went and before its sound did, and then the push
      // does not say that it went; a picture that it says went was recorded, with sound.
      EXPECT_LE(pictures, 1);
      EXPECT_GE(pictures, said_first[i]);
      EXPECT_GE(sound_packets, said_first[i]);
    }
  }
}

// Music shorter than the push plays again from its start once it has ended.
TEST(NexoPushEvents, MusicThatLoopsSaysThatItEndedBeforeItStartsAgain) {
  const NginxServer nginx;
  const TempDir dir;
  const std::string music = dir.File("short.wav");
  ASSERT_EQ(Ffmpeg({"-i", SpeechPath(), "-t", "0.3", music}).exit_code, 0);
  Subprocess push(PushArguments({"--audio-only", "--music", music}, nginx.Url("looped")));
  EXPECT_TRUE(WaitUntil([&] {
    const std::string out = push.Out();
    return out.find("musicStarted") != out.rfind("musicStarted") || !push.IsRunning();
  }));
  push.Signal(SIGINT);
  const ProcessResult ended = push.Wait();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;

  std::vector<std::string> music_events;
  for (const Event& event : EventsOf(ended.out)) {
    if (event.name.starts_with("music")) music_events.push_back(event.name);
  }
  ASSERT_GE(music_events.size(), 3u) << ended.out;
  for (size_t i = 0; i < music_events.size(); ++i) {
    EXPECT_EQ(music_events[i], i % 2 == 0 ? "musicStarted" : "musicCompleted") << ended.out;
  }
}

// A refusal other than 611 is a loss, which the pusher tries to mend before it gives up.
TEST(NexoPushEvents, ARealtimeRefusalEndsWithTheServersStatusAndItsMeaning) {
  const VrtcPeer peer({"--refuse", "403"});
  const ProcessResult push = RunProcess(PushArguments({"--audio-only"}, peer.url()));
  EXPECT_EQ(push.exit_code, kExitPushFailed);
  const std::string said = "reconnecting failed: the server answered 403 (Forbidden).";
  EXPECT_EQ(push.err, "nexo-push: " + said + "\n");

  const std::vector<Event> events = EventsOf(push.out);
  EXPECT_LT(IndexOf(events, "connectionLost"), IndexOf(events, "reconnectError"));
  ASSERT_EQ(Count(events, "reconnectError"), 1) << push.out;
  const Event& gave_up = events[IndexOf(events, "reconnectError")];
  EXPECT_EQ(gave_up.code, "0x30020906");
  EXPECT_EQ(gave_up.reason, said);
  ASSERT_EQ(events.back().name, "failed");
  EXPECT_EQ(events.back().reason, said);
  EXPECT_GE(events.back().time, gave_up.time);
  // Between the tries, the status line says what it waits for.
  EXPECT_TRUE(std::ranges::any_of(events, [](const Event& event) {
    return event.name == "status" && event.state == "reconnecting";
  })) << push.out;
}

TEST(NexoPushEvents, ASecondPublisherEndsWithTheServersWords) {
  const NginxServer nginx;
  Subprocess first(PushArguments({"--audio-only"}, nginx.Url("taken")));
  ASSERT_TRUE(WaitUntil([&] {
    return first.Out().find("firstFramePushed") != std::string::npos || !first.IsRunning();
  }));
  const ProcessResult second = RunProcess(PushArguments({"--audio-only"}, nginx.Url("taken")));
  first.Signal(SIGINT);
  EXPECT_EQ(first.Wait().exit_code, 0);

  EXPECT_EQ(second.exit_code, kExitPushFailed);
  EXPECT_THAT(second.err, HasSubstr("it answered NetStream.Publish.BadName (Already publishing)."));
  const std::vector<Event> events = EventsOf(second.out);
  ASSERT_EQ(Count(events, "connectFail"), 1) << second.out;
  EXPECT_EQ(events[IndexOf(events, "connectFail")].code, "0x30020904");
}

// The preview is the push's from its start: it does not wait for a server that is slow to answer,
// and it stops with the push however that ends.
TEST(NexoPushEvents, ThePreviewStartsWithThePushWhateverTheServerDoes) {
  const TcpSocket listener = TcpSocket::Listen();
  Subprocess push(
      PushArguments({}, "rtmp://127.0.0.1:" + std::to_string(listener.port()) + "/live/a"));
  // A program that cannot start says why at once, rather than leave the test waiting for it.
  const TcpSocket client = listener.AcceptWhile([&] { return push.IsRunning(); });
  ASSERT_TRUE(client.valid()) << "nexo-push ended before it connected, with "
                              << push.Wait().exit_code << ": " << push.Err() << push.Out();
  EXPECT_TRUE(WaitUntil(
      [&] { return push.Out().find("previewStarted") != std::string::npos || !push.IsRunning(); }));
  // The server has said nothing yet, so nothing has failed.
  EXPECT_THAT(push.Out(), Not(HasSubstr("connectFail")));
  push.Signal(SIGINT);
  const ProcessResult ended = push.Wait();
  EXPECT_EQ(ended.exit_code, kExitPushFailed);
  const std::vector<Event> events = EventsOf(ended.out);
  EXPECT_EQ(Count(events, "previewStarted"), 1) << ended.out;
  EXPECT_EQ(Count(events, "previewStopped"), 1) << ended.out;
}

// Whether a push that was live closes with the line of its counts, drops and all, once it has
// stopped, however it ended: the pictures that a lost connection cost are told there.
testing::AssertionResult ClosesWithItsCounts(const std::vector<Event>& events) {
  const auto last_figures = std::ranges::find_if(
      events.rbegin(), events.rend(),
      [](const Event& e) { return e.name == "status" && std::ranges::count(e.keys, "drops") > 0; });
  if (last_figures == events.rend()) return testing::AssertionFailure() << "no line of counts";
  const size_t at = static_cast<size_t>(events.rend() - last_figures - 1);
  if (IndexOf(events, "pushStopped") > at) {
    return testing::AssertionFailure() << "no line of counts after pushStopped";
  }
  return testing::AssertionSuccess();
}

// A push whose server went away gives up with what its last try met, and stops its preview after
// it has said so. Its counts close it, as those of a push that ran its time do.
TEST(NexoPushEvents, GivingUpAfterTheServerWentAwaySaysWhatTheLastTryMet) {
  NginxServer nginx;
  Subprocess push(PushArguments({}, nginx.Url("gone")));
  ASSERT_TRUE(WaitUntil([&] {
    return push.Out().find("firstFramePushed") != std::string::npos || !push.IsRunning();
  }));
  nginx.Stop();
  const ProcessResult ended = push.Wait();
  EXPECT_EQ(ended.exit_code, kExitPushFailed);
  const std::string said =
      "reconnecting failed: the connection to 127.0.0.1:" + std::to_string(nginx.port()) +
      " was refused.";
  EXPECT_EQ(ended.err, "nexo-push: " + said + "\n");
  const std::vector<Event> events = EventsOf(ended.out);
  ASSERT_EQ(Count(events, "reconnectError"), 1) << ended.out;
  EXPECT_EQ(events[IndexOf(events, "reconnectError")].reason, said);
  EXPECT_EQ(Count(events, "previewStarted"), 1) << ended.out;
  EXPECT_EQ(Count(events, "previewStopped"), 1) << ended.out;
  EXPECT_LT(IndexOf(events, "reconnectError"), IndexOf(events, "pushStopped")) << ended.out;
  EXPECT_LT(IndexOf(events, "pushStopped"), IndexOf(events, "previewStopped")) << ended.out;
  EXPECT_TRUE(ClosesWithItsCounts(events)) << ended.out;
}

// A server that publishes the stream and resets the connection once the client has heard that it
// publishes (the client then asks for acknowledgements), so that the push is live only until its
// first send. It takes no other connection.
void PublishThenCut(TcpSocket listener) {
  TcpSocket client = listener.Accept();
  listener = {};
  rtmp::ChunkReader reader = rtmp::AcceptPublish(client);
  rtmp::ReadUpTo(reader, rtmp::MessageType::kWindowSize);
  client.Abort();
}

// However briefly a push was live, it closes with its counts once it has given up: here for less
// than one of the program's turns, on a machine that is not loaded.
// The engine's resources without its face networks, in `root`/bellis_res, linked where the file
// system lets them be.
void ResourcesWithoutFaceNetworks(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  const fs::path from = NEXO_EFFECTS_RESOURCE_DIR;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(from)) {
    const fs::path to = root / "bellis_res" / fs::relative(entry.path(), from);
    const std::string name = entry.path().filename().string();
    if (entry.is_directory()) {
      fs::create_directories(to);
    } else if (!name.starts_with("face_detection_") && !name.starts_with("face_landmark.")) {
      std::error_code linked;
      fs::create_hard_link(entry.path(), to, linked);
      if (linked) fs::copy_file(entry.path(), to);
    }
  }
  for (const char* model : {"models/aai/face.model", "models/aai/landmark.model"}) {
    fs::remove(root / "bellis_res" / model);
  }
}

// A face effect whose networks are missing is said once, naming the files and the effects they
// stop, on standard error, in the events and in the log; the push goes on without it.
TEST(NexoPushEvents, FaceEffectsWithoutTheirNetworksAreSaidOnceAndThePushGoesOn) {
  const TempDir dir;
  ResourcesWithoutFaceNetworks(dir.path());
  const std::string models = dir.File("bellis_res/models/");
  const std::string notice =
      "lipstick and big_eyes cannot be drawn: the face models " + models + "aai/face.model and " +
      models + "aai/landmark.model are missing, and so are the public face networks " + models +
      "public/face_detection_short_range.tavro and " + models + "public/face_landmark.tavro";
  const std::string logs = dir.File("logs");
  VrtcPeer peer;
  const ProcessResult push = RunLiveInTime(
      PushArguments({"--duration", "2", "--effects", "lipstick=0.6,big_eyes=0.3,smooth=0.2",
                     "--effects-resources", dir.path().string(), "--log-dir", logs},
                    peer.url()),
      [&] { std::filesystem::remove_all(logs); });
  ASSERT_EQ(push.exit_code, 0) << push.err;
  const std::vector<Event> events = EventsOf(push.out);
  EXPECT_EQ(Count(events, "firstFramePushed"), 1) << push.out;
  std::vector<std::string> said;
  std::istringstream err(push.err);
  for (std::string line; std::getline(err, line);) {
    if (line.find("cannot be drawn") != std::string::npos) said.push_back(line);
  }
  EXPECT_THAT(said, testing::ElementsAre("nexo-push: warning: " + notice)) << push.err;
  int notices = 0;
  std::istringstream lines(push.out);
  for (std::string line; std::getline(lines, line);) {
    rapidjson::Document json;
    json.Parse(line.c_str());
    if (json.IsObject() && json.HasMember("warning") && json["warning"].IsString() &&
        std::string_view(json["warning"].GetString()).find("cannot be drawn") !=
            std::string_view::npos) {
      ++notices;
      EXPECT_STREQ(json["event"].GetString(), "effects");
      EXPECT_EQ(json["warning"].GetString(), notice);
    }
  }
  EXPECT_EQ(notices, 1) << push.out;
  const std::string log = ReadText(logs + "/effects.log");
  const std::string logged = "W nexo-push " + notice + "\n";
  EXPECT_NE(log.find(logged), std::string::npos) << log;
  EXPECT_EQ(log.find(logged), log.rfind(logged)) << log;
}

TEST(NexoPushEvents, APushLiveForAMomentClosesWithItsCounts) {
  TcpSocket listener = TcpSocket::Listen();
  const std::string url = NginxServer::RtmpUrl(listener.port());
  auto server = std::async(std::launch::async, PublishThenCut, std::move(listener));
  Subprocess push(PushArguments({"--audio-only"}, url));
  const ProcessResult ended = push.Wait();
  server.get();
  EXPECT_EQ(ended.exit_code, kExitPushFailed) << ended.err;
  const std::vector<Event> events = EventsOf(ended.out);
  ASSERT_EQ(Count(events, "pushStarted"), 1) << ended.out;
  EXPECT_EQ(Count(events, "reconnectError"), 1) << ended.out;
  EXPECT_TRUE(ClosesWithItsCounts(events)) << ended.out;
}

// The status lines of the push's figures, of the whole lines of --json output from `from` on.
std::vector<std::string> FigureLines(const std::string& out, size_t from = 0) {
  std::vector<std::string> lines;
  for (size_t end = out.find('\n', from); end != std::string::npos;
       from = end + 1, end = out.find('\n', from)) {
    std::string line = out.substr(from, end - from);
    if (line.find("\"event\":\"status\",\"fps\"") != std::string::npos) {
      lines.push_back(std::move(line));
    }
  }
  return lines;
}

bool SaysSilent(const std::string& line) {
  return line.find("unacknowledgedSeconds") != std::string::npos;
}

// A real-time server that stops answering is given up only after seconds of silence; the status
// says from the first whole second that nothing comes back. While the server answers, the status
// comes without it; on a loaded machine a line may show a second that the pusher spent without
// the processor, so the test waits for one that does not, and for one that does only in what the
// push wrote after the server froze.
TEST(NexoPushEvents, TheStatusShowsARealtimeServerThatStoppedAnswering) {
  VrtcPeer peer;
  Subprocess push(PushArguments({}, peer.url()));
  ASSERT_TRUE(WaitUntil([&] {
    return std::ranges::any_of(FigureLines(push.Out()), std::not_fn(SaysSilent)) ||
           !push.IsRunning();
  })) << push.Out();
  ASSERT_TRUE(std::ranges::any_of(FigureLines(push.Out()), std::not_fn(SaysSilent)))
      << push.Out() << push.Err();
  // The lines from here on were written after the server froze.
  const size_t frozen_at = push.Out().rfind('\n') + 1;
  peer.Freeze();
  EXPECT_TRUE(WaitUntil([&] {
    return std::ranges::any_of(FigureLines(push.Out(), frozen_at), SaysSilent) || !push.IsRunning();
  }));
  push.Signal(SIGINT);
  const ProcessResult ended = push.Wait();
  EXPECT_TRUE(std::ranges::any_of(FigureLines(ended.out, frozen_at), SaysSilent)) << ended.out;
  const std::vector<Event> events = EventsOf(ended.out);
  const auto silent = std::ranges::find_if(events, [](const Event& event) {
    return std::ranges::count(event.keys, "unacknowledgedSeconds") > 0;
  });
  ASSERT_NE(silent, events.end()) << ended.out;
  EXPECT_LT(silent - events.begin(), IndexOf(events, "connectionLost")) << ended.out;
}

// A clip whose last picture is cut short (a recording stopped mid-picture) pushes its whole
// pictures, by the camera road and by --external alike, and the program says where the clip ends;
// before, the whole run failed ("is damaged or cut short"). A clip whose first picture is cut
// short has nothing to push and is still refused.
TEST(NexoPushEvents, AClipCutShortPushesItsWholePictures) {
  constexpr int kSide = 64;
  constexpr size_t kPicture = kSide * kSide * 3 / 2;
  const TempDir dir;
  std::string clip = "YUV4MPEG2 W64 H64 F10:1 C420\n";
  for (int picture = 0; picture < 3; ++picture) {
    clip += "FRAME\n" + std::string(kPicture, static_cast<char>(60 + 40 * picture));
  }
  const std::string cut = dir.File("cut.y4m");
  WriteText(cut, clip.substr(0, clip.size() - kPicture / 2));
  VrtcPeer peer;
  for (const std::vector<std::string>& road :
       {std::vector<std::string>{}, std::vector<std::string>{"--external"}}) {
    SCOPED_TRACE(road.empty() ? "camera" : "external");
    std::vector<std::string> arguments = {
        ProgramPath("nexo-push"), "--json", "--video-only", "--video", cut, "--duration", "1"};
    arguments.insert(arguments.end(), road.begin(), road.end());
    arguments.push_back(peer.url());
    const ProcessResult pushed = RunLiveInTime(arguments);
    EXPECT_EQ(pushed.exit_code, 0) << pushed.err;
    EXPECT_THAT(pushed.err, HasSubstr("nexo-push: warning: " + cut +
                                      " is damaged or cut short after 2 whole pictures; those "
                                      "are played\n"));
    EXPECT_EQ(Count(EventsOf(pushed.out), "firstFramePushed"), 1) << pushed.out;
  }
  const std::string first = dir.File("first.y4m");
  WriteText(first, clip.substr(0, clip.find("FRAME") + 6 + kPicture / 2));
  const ProcessResult refused =
      RunProcess({ProgramPath("nexo-push"), "--video", first, peer.url()});
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_THAT(refused.err, HasSubstr(first + " is damaged or cut short"));
}

// A real-time push to a server that answers nothing from the start ends at its --duration, as a
// failed push that says what it waited for; before, it waited on for the library's own limits.
TEST(NexoPushEvents, ARealtimePushNeverLiveEndsAtItsDuration) {
  VrtcPeer peer;
  peer.Freeze();
  const std::string server = peer.url().substr(peer.url().find("slb_ip=") + 7);
  const ProcessResult result =
      RunProcess({ProgramPath("nexo-push"), "--audio-only", "--duration", "2", peer.url()});
  EXPECT_EQ(result.exit_code, kExitPushFailed);
  EXPECT_EQ(result.err, "nexo-push: the push was still connecting to " + server +
                            " when its --duration of 2 s ran out\n");
}

// A push that ends while it reconnects to a real-time server that died says what the push met and
// how long the tries have gone on: the library says why they failed only once it gives up.
TEST(NexoPushEvents, APushEndedWhileReconnectingSaysWhatItMet) {
  VrtcPeer peer;
  Subprocess push(PushArguments({}, peer.url()));
  ASSERT_TRUE(WaitUntil([&] {
    return push.Out().find("\"event\":\"status\",\"fps\"") != std::string::npos ||
           !push.IsRunning();
  }));
  peer.Freeze();
  ASSERT_TRUE(WaitUntil([&] {
    return push.Out().find("connectionLost") != std::string::npos || !push.IsRunning();
  })) << push.Out();
  push.Signal(SIGINT);
  const ProcessResult ended = push.Wait();
  EXPECT_EQ(ended.exit_code, kExitPushFailed);
  EXPECT_THAT(ended.err,
              testing::MatchesRegex("nexo-push: the connection was lost after the server had "
                                    "answered nothing for [0-9]+ s, and the push ended while "
                                    "reconnecting, [0-9]+ s later\n"))
      << ended.err;
  EXPECT_TRUE(ClosesWithItsCounts(EventsOf(ended.out))) << ended.out;
}

// An RTMP push whose link stops carrying anything says so on its status lines before the
// connection is given up, and a push that ends while it reconnects says for how long the server
// had taken nothing, as a real-time push does; before, it said only that the connection was lost.
TEST(NexoPushEvents, AnRtmpPushOverAStalledLinkSaysForHowLongTheServerTookNothing) {
  const NginxServer nginx;
  TcpProxy proxy(nginx.port());
  Subprocess push(PushArguments({}, NginxServer::RtmpUrl(proxy.port())));
  ASSERT_TRUE(WaitUntil([&] {
    return std::ranges::any_of(FigureLines(push.Out()), std::not_fn(SaysSilent)) ||
           !push.IsRunning();
  })) << push.Out();
  ASSERT_TRUE(std::ranges::any_of(FigureLines(push.Out()), std::not_fn(SaysSilent)))
      << push.Out() << push.Err();
  const size_t stalled_at = push.Out().rfind('\n') + 1;
  proxy.Stall(true);
  ASSERT_TRUE(WaitUntil([&] {
    return push.Out().find("connectionLost", stalled_at) != std::string::npos || !push.IsRunning();
  })) << push.Out();
  push.Signal(SIGINT);
  const ProcessResult ended = push.Wait();
  proxy.Stall(false);
  EXPECT_EQ(ended.exit_code, kExitPushFailed);
  EXPECT_THAT(ended.err,
              testing::MatchesRegex("nexo-push: the connection was lost after the server had "
                                    "answered nothing for [1-9][0-9]* s, and the push ended while "
                                    "reconnecting, [0-9]+ s later\n"))
      << ended.err;
  const std::vector<Event> events = EventsOf(ended.out);
  const auto silent = std::ranges::find_if(events, [](const Event& event) {
    return std::ranges::count(event.keys, "unacknowledgedSeconds") > 0;
  });
  ASSERT_NE(silent, events.end()) << ended.out;
  EXPECT_LT(silent - events.begin(), IndexOf(events, "connectionLost")) << ended.out;
  EXPECT_TRUE(ClosesWithItsCounts(events)) << ended.out;
}

// A file's picture n belongs at n / fps of the clip's clock. The encoder may leave pictures out at
// a bitrate too low for the clip: each leaves its own time empty, is counted as dropped, and holds
// back none of the pictures after it.
TEST(NexoPushEvents, AFilesPicturesKeepTheClipsClockAndTheSkippedOnesAreCounted) {
  const NginxServer nginx;
  const TempDir dir;
  const std::string clip = dir.File("marked.y4m");
  MarkedClip::Write(clip);
  // The application's pictures are stamped on the library's clock, which follows how late they
  // reach it, as its log says at verbose; the log of either says what the push ended with.
  const struct {
    const char* mode;
    std::vector<std::string> options;
  } cases[] = {{"camera", {}}, {"external", {"--external", "--log-level", "verbose"}}};
  // Side by side; a try that was not live in time leaves nothing to judge it by, its log neither.
  std::vector<std::future<ProcessResult>> pushes;
  for (const auto& c : cases) {
    // At the clip's own size and rate.
    std::vector<std::string> arguments = {ProgramPath("nexo-push"),
                                          "--json",
                                          "--video",
                                          clip,
                                          "--duration",
                                          "3",
                                          "--log-dir",
                                          dir.File(std::string(c.mode) + "-log")};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    arguments.push_back(nginx.Url(c.mode));
    const std::string log = dir.File(std::string(c.mode) + "-log");
    pushes.push_back(std::async(std::launch::async, [arguments, log] {
      return RunLiveInTime(arguments, [&log] { std::filesystem::remove_all(log); });
    }));
  }
  std::vector<ProcessResult> ended;
  for (auto& push : pushes) ended.push_back(push.get());
  ASSERT_TRUE(nginx.WaitUntilIdle());
  // The last of each mode, that of the try judged.
  const std::vector<std::string> recordings = nginx.Recordings();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].mode);
    EXPECT_EQ(ended[i].exit_code, 0) << ended[i].err;
    const auto recording =
        std::ranges::find_if(recordings.rbegin(), recordings.rend(), [&](const std::string& path) {
          return std::filesystem::path(path).filename().string().starts_with(cases[i].mode);
        });
    ASSERT_NE(recording, recordings.rend());

    const ProcessResult times = Ffprobe({"-v", "error", "-select_streams", "v", "-show_entries",
                                         "frame=pts_time", "-of", "csv=p=0", *recording});
    const ProcessResult pictures =
        Ffmpeg({"-v", "error", "-i", *recording, "-fps_mode", "passthrough", "-pix_fmt", "gray",
                "-f", "rawvideo", "-"});
    std::vector<double> seconds;
    std::istringstream lines(times.out);
    for (std::string line; std::getline(lines, line);) seconds.push_back(std::stod(line));
    constexpr size_t kLuma = MarkedClip::kWidth * MarkedClip::kHeight;
    ASSERT_EQ(pictures.out.size(), seconds.size() * kLuma) << pictures.err;

    // Where each picture's number puts it on the clip's clock, which loops every three seconds:
    // the camera's pictures are stamped with it. An application's pictures are stamped with its
    // own time stamps put on the library's clock, which moves them by as much as they came late,
    // and the log says where each went; the clip's numbers pick the line of each. The stream
    // takes no two pictures at one millisecond: those that a stall leaves to come at once, which
    // that clock stamps with the moment they came, each go a millisecond after the one before.
    const bool external = std::string_view(cases[i].mode) == "external";
    const std::string log = dir.File(std::string(cases[i].mode) + "-log");
    const std::vector<Translation> translations =
        external ? TranslationsInTheLog(log) : std::vector<Translation>();
    if (external) {
      ASSERT_FALSE(translations.empty()) << "the log says nothing of the pictures";
    }
    size_t next_translation = 0;
    constexpr double kLoop = 1.0 * MarkedClip::kPictures / MarkedClip::kFps;
    std::optional<double> first_offset;
    int read = 0;
    for (size_t picture = 0; picture < seconds.size(); ++picture) {
      const auto* luma = reinterpret_cast<const uint8_t*>(pictures.out.data()) + picture * kLuma;
      const std::optional<int> number = MarkedClip::NumberOf({luma, kLuma});
      if (!number) continue;
      ++read;
      double expected = 1.0 * *number / MarkedClip::kFps;
      if (external) {
        // The next picture given that shows this number of the clip. The first goes at the
        // moment the push began, however far into a picture's time a busy machine put that, and
        // shows the picture whose time has come; each after it goes at its picture's own time,
        // stamped to the microsecond. A stamp within a microsecond of a picture's time may be
        // either.
        const auto shows_number = [&](const Translation& t) {
          const double at = static_cast<double>(t.given_us - 1) * 1e-6 * MarkedClip::kFps;
          const auto tick = std::llround(at);
          const auto past = static_cast<long long>(std::floor(at));
          const bool on_time = std::abs(at - static_cast<double>(tick)) < 1e-6 * MarkedClip::kFps;
          return past % MarkedClip::kPictures == *number ||
                 (on_time && tick % MarkedClip::kPictures == *number);
        };
        while (next_translation < translations.size() &&
               !shows_number(translations[next_translation])) {
          ++next_translation;
        }
        ASSERT_LT(next_translation, translations.size())
            << "picture " << *number << " at " << seconds[picture] << " s was never given";
        expected = 1e-6 * static_cast<double>(translations[next_translation++].stamped_us);
      }
      if (!first_offset) first_offset = seconds[picture] - expected;
      double drift = 0;
      if (external) {
        double stamped_at = expected + *first_offset;
        if (picture > 0) stamped_at = std::max(stamped_at, seconds[picture - 1] + 0.001);
        drift = seconds[picture] - stamped_at;
      } else {
        drift = std::remainder(seconds[picture] - expected - *first_offset, kLoop);
      }
      // The recording keeps milliseconds.
      constexpr double kRounding = 0.0015;
      EXPECT_NEAR(drift, 0, external ? kRounding : 0.5 / MarkedClip::kFps)
          << "picture " << *number << " at " << seconds[picture] << " s";
    }
    EXPECT_GE(read * 10, static_cast<int>(seconds.size()) * 9)
        << "the clip's numbers do not survive the encoder";

    // The fixture works only if the encoder has to leave pictures out.
    const double span = seconds.back() - seconds.front();
    const auto missing =
        std::lround(span * MarkedClip::kFps) + 1 - static_cast<long>(seconds.size());
    ASSERT_GT(missing, 0);
    const std::string& out = ended[i].out;
    const size_t drops_at = out.rfind("\"drops\":");
    ASSERT_NE(drops_at, std::string::npos) << out;
    const long drops = std::stol(out.substr(drops_at + 8));
    // However busy the machine, and however late the road to the encoder was laid, every picture
    // given to the push is either in the recording or counted once among the drops: those that the
    // recording's span misses, those before its first key frame and those left on their way at the
    // end. The closing line counts up to the push's end.
    const std::optional<PushTotals> totals = PushTotalsInTheLog(log);
    ASSERT_TRUE(totals) << "the log says nothing of the push's end";
    EXPECT_EQ(drops, totals->lost) << out;
    // The pictures still on their way as the push ends are counted as lost, but some of them may
    // yet leave as it stops: they, and the one that the pusher was writing out, bound how far the
    // recording goes past what was counted sent.
    constexpr long long kBeingWritten = 1;
    const auto recorded = static_cast<long long>(seconds.size());
    const long long may_yet_leave = totals->waiting + kBeingWritten;
    EXPECT_GE(recorded, totals->sent) << "the server did not record every picture sent";
    EXPECT_LE(recorded, totals->sent + may_yet_leave) << out;
    EXPECT_GE(recorded + drops, totals->given) << out;
    EXPECT_LE(recorded + drops, totals->given + may_yet_leave) << out;
    EXPECT_GE(drops, missing) << out;
    // The recording and the drops account for more than a second of the clip, as a push of three
    // seconds gives it, however few pictures a busy machine sent.
    EXPECT_GT(read + drops, MarkedClip::kFps) << out;
  }
}

}  // namespace
}  // namespace nexo::test
