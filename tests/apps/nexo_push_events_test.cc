// The sample program's events as an application would drive its interface from them, in each
// mode, against a real RTMP server and the real-time peer; and what it says when a server refuses.

#include <gmock/gmock.h>
#include <rapidjson/document.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/nginx_server.h"
#include "support/subprocess.h"
#include "support/tools.h"
#include "support/wait.h"

namespace nexo::test {
namespace {

using testing::HasSubstr;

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
  ~VrtcPeer() { process_->Signal(SIGTERM); }

  const std::string& url() const { return url_; }

 private:
  const TempDir dir_;
  std::unique_ptr<Subprocess> process_;
  std::string url_;
};

std::vector<std::string> PushArguments(std::vector<std::string> options, const std::string& url) {
  options.insert(options.begin(), {ProgramPath("nexo-push"), "--json", "--size", "160x96"});
  options.push_back(url);
  return options;
}

// Each mode goes live once, says so once its media flows, and stops what it started. The pushes
// run side by side, each to a server of its own or a stream of its own.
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
    std::vector<std::string> options = c.options;
    // Long enough after going live for a first picture and a status line even with seven
    // pushes under a sanitizer on a busy machine.
    options.insert(options.end(), {"--duration", "3"});
    if (c.realtime) peers.push_back(std::make_unique<VrtcPeer>());
    const std::string url = c.realtime ? peers.back()->url() : nginx.Url(c.mode);
    pushes.push_back(std::make_unique<Subprocess>(PushArguments(options, url)));
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].mode);
    const ProcessResult push = pushes[i]->Wait();
    EXPECT_EQ(push.exit_code, 0) << push.err;
    const std::vector<Event> events = EventsOf(push.out);
    EXPECT_EQ(Count(events, "pushStarted"), 1) << push.out;
    EXPECT_EQ(Count(events, "firstFramePushed"), 1) << push.out;
    EXPECT_LT(IndexOf(events, "pushStarted"), IndexOf(events, "firstFramePushed"));
    EXPECT_EQ(Count(events, "previewStopped"), Count(events, "previewStarted")) << push.out;
    const bool music = std::ranges::count(cases[i].options, "--music") > 0;
    EXPECT_EQ(Count(events, "musicStarted"), music ? 1 : 0) << push.out;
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

}  // namespace
}  // namespace nexo::test
