#include "support/nginx_server.h"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "support/tools.h"
#include "support/wait.h"

namespace nexo::test {
namespace {

// The long ping and time-out keep a test that is slow, or stalls on purpose, connected.
std::string Configuration(const std::string& dir, int port) {
  return "load_module " + ToolsFile("lib/ngx_rtmp_module.so") + ";\n" +
         "daemon off; master_process off; pid nginx.pid; error_log error.log info; events {}\n" +
         "rtmp { access_log off; server { listen 127.0.0.1:" + std::to_string(port) + ";\n" +
         "  ping 0; timeout 10m; max_message 8M;\n" +
         "  application live { live on; record all; record_unique on; record_path " + dir +
         "; }\n" + "} }\n";
}

int Count(const std::string& text, std::string_view part) {
  int count = 0;
  for (size_t at = text.find(part); at != text.npos; at = text.find(part, at + 1)) ++count;
  return count;
}

}  // namespace

void NginxServer::Start() {
  const std::filesystem::path dir = RunDir(++runs_);
  WriteText(dir / "nginx.conf", Configuration(dir, port()));
  process_.emplace(std::vector<std::string>{ToolsFile("bin/nginx"), "-p", dir, "-c", "nginx.conf",
                                            "-e", "error.log"});
  // It writes its process id once it listens.
  const auto listening = [&] { return std::filesystem::exists(dir / "nginx.pid"); };
  if (!WaitUntil([&] { return listening() || !process_->IsRunning(); }) || !listening()) {
    throw std::runtime_error("nginx did not start: " + process_->Err() + Log());
  }
}

void NginxServer::Stop() {
  // Unlike SIGKILL, this cannot cut a recording in the middle of a tag. nginx misses a signal that
  // comes just before it waits for events, so it is repeated.
  const bool stopped = WaitUntil([&] {
    process_->Signal(SIGTERM);
    return !process_->IsRunning();
  });
  if (!stopped) throw std::runtime_error("nginx did not stop");
}

std::string NginxServer::RtmpUrl(int port, const std::string& stream) {
  return "rtmp://127.0.0.1:" + std::to_string(port) + "/live/" + stream;
}

bool NginxServer::WaitUntilIdle() const {
  return WaitUntil([&] {
    const std::string log = Log();
    return Count(log, "client connected") == Count(log, " disconnect, client:");
  });
}

std::vector<std::string> NginxServer::Recordings() const {
  std::vector<std::string> recordings;
  for (int run = 1; run <= runs_; ++run) {
    const auto earlier = std::ssize(recordings);
    for (const auto& entry : std::filesystem::directory_iterator(RunDir(run))) {
      if (entry.path().extension() == ".flv") recordings.push_back(entry.path());
    }
    // Names end in "-SECONDS.flv". Publishes within one second are told apart by their last write:
    // one recording ends before the next begins.
    std::ranges::sort(
        recordings.begin() + earlier, recordings.end(), {}, [](const std::string& path) {
          return std::pair(path.substr(path.rfind('-')), std::filesystem::last_write_time(path));
        });
  }
  return recordings;
}

std::string NginxServer::Log() const { return ReadText(RunDir(runs_) / "error.log"); }

}  // namespace nexo::test
