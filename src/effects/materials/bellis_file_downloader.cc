#include "effects/materials/bellis_file_downloader.h"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <random>
#include <sstream>

#include "effects/base/platform_utils.h"
#include "os/files.h"
#include "platform/http_client.h"

namespace bellis {
namespace {

namespace fs = std::filesystem;
using SystemTime = std::chrono::system_clock::time_point;

constexpr int kStatusOk = 200;
constexpr char kCacheFolder[] = "BellisCache";
constexpr char kFileCacheFolder[] = "FileDownloadCache";
// An answer without "Last-Modified" dates from here, so any local file counts as current.
constexpr std::chrono::seconds kReferenceDate{978'307'200};  // 2001-01-01 00:00:00 UTC

std::mutex clock_mutex;
BellisDownloadOperation::Clock& ClockSlot() {
  static auto* const clock = new BellisDownloadOperation::Clock;
  return *clock;
}

SystemTime Now() {
  BellisDownloadOperation::Clock clock;
  {
    const std::lock_guard lock(clock_mutex);
    clock = ClockSlot();
  }
  return clock ? clock() : std::chrono::system_clock::now();
}

// "EEE, dd MMM yyyy HH:mm:ss zzz" with the zone GMT or UTC; nothing for any other text.
std::optional<SystemTime> ParseHttpDate(const std::string& text) {
  std::tm parts{};
  std::istringstream stream(text);
  stream.imbue(std::locale::classic());
  stream >> std::get_time(&parts, "%a, %d %b %Y %H:%M:%S");
  std::string zone;
  stream >> zone;
  if (stream.fail() || (zone != "GMT" && zone != "UTC")) return std::nullopt;
  return std::chrono::system_clock::from_time_t(timegm(&parts));
}

std::string Rewritten(std::string url) {
  if (url.starts_with("http://")) {
    static constexpr std::string_view kPlain = "http://";
    for (size_t at = url.find(kPlain); at != std::string::npos; at = url.find(kPlain, at)) {
      url.replace(at, kPlain.size(), "https://");
      at += 8;
    }
  } else if (url.starts_with("//")) {
    url = "https:" + url;
  }
  return url;
}

}  // namespace

// What the transfer hands to the operation's thread, in order.
struct BellisDownloadOperation::Event {
  bool final = false;
  int64_t received = 0;
  int64_t expected = -1;
  platform::HttpResponse response;
};

BellisOperationQueue::BellisOperationQueue(int max_concurrent) {
  for (int i = 0; i < max_concurrent; ++i) threads_.emplace_back([this] { Work(); });
}

BellisOperationQueue::~BellisOperationQueue() {
  {
    const std::lock_guard lock(mutex_);
    quit_ = true;
    waiting_.clear();
  }
  ready_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void BellisOperationQueue::addOperation(std::shared_ptr<BellisDownloadOperation> operation) {
  {
    const std::lock_guard lock(mutex_);
    if (quit_) return;
    waiting_.push_back(std::move(operation));
  }
  ready_.notify_one();
}

void BellisOperationQueue::Work() {
  while (true) {
    std::shared_ptr<BellisDownloadOperation> operation;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return quit_ || !waiting_.empty(); });
      if (quit_) return;
      operation = std::move(waiting_.front());
      waiting_.pop_front();
    }
    operation->start();
  }
}

BellisFileDownloader& BellisFileDownloader::sharedInstance() {
  static auto* const downloader = new BellisFileDownloader;
  return *downloader;
}

std::shared_ptr<BellisDownloadOperation> BellisDownloadOperation::operationWithURL(
    const std::string& url, const std::optional<std::string>& file_path,
    std::weak_ptr<void> target) {
  auto operation = std::make_shared<BellisDownloadOperation>();
  operation->setDownloadUrl(url);
  operation->filePath = file_path ? *file_path : fileCachePathWithURL(url, "");
  operation->target = std::move(target);
  operation->cacheType = kCacheTime | kCacheLastModified;
  return operation;
}

std::string BellisDownloadOperation::fileCachePathWithName(const std::string& name,
                                                           const std::string& type) {
  std::string path =
      os::CachesDirectory() + "/" + kCacheFolder + "/" + kFileCacheFolder + "/" + name;
  if (!type.empty()) path += "." + type;
  return path;
}

std::string BellisDownloadOperation::fileCachePathWithURL(const std::string& url,
                                                          const std::string& type) {
  return fileCachePathWithName(BellisUtilsApple::MD5String(url), type);
}

void BellisDownloadOperation::SetClock(Clock clock) {
  const std::lock_guard lock(clock_mutex);
  ClockSlot() = std::move(clock);
}

std::optional<SystemTime> BellisDownloadOperation::localFileModifiedDate(const std::string& path) {
  struct stat info {};
  if (path.empty() || ::stat(path.c_str(), &info) != 0) return std::nullopt;
  return SystemTime(std::chrono::seconds(info.st_mtim.tv_sec) +
                    std::chrono::duration_cast<SystemTime::duration>(
                        std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

bool BellisDownloadOperation::checkLocalFileCacheValid(const std::string& path) {
  const auto modified = localFileModifiedDate(path);
  return modified && Now() - *modified < kCacheLife;
}

bool BellisDownloadOperation::checkFileDiretValid(const std::string& path) {
  const fs::path directory = fs::path(path).parent_path();
  std::error_code error;
  if (fs::is_directory(directory, error)) return true;
  fs::create_directories(directory, error);
  return fs::is_directory(directory, error);
}

void BellisDownloadOperation::setDownloadUrl(const std::string& url) {
  download_url_ = Rewritten(url);
}

const std::string& BellisDownloadOperation::responseData() {
  const std::lock_guard lock(mutex_);
  if (!has_response_data_) {
    std::ifstream file(filePath, std::ios::binary);
    response_data_.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    has_response_data_ = true;
  }
  return response_data_;
}

std::optional<std::string> BellisDownloadOperation::responseString() {
  const std::string& data = responseData();
  if (data.empty()) return std::nullopt;
  return data;
}

const std::string& BellisDownloadOperation::tempFilePath() {
  const std::lock_guard lock(mutex_);
  if (temp_file_path_.empty()) {
    std::random_device device;
    const fs::path path(filePath);
    temp_file_path_ = path.parent_path().string() + "/" + path.stem().string() + "." +
                      std::to_string(std::uniform_int_distribution<long>(0, 999)(device)) + ".temp";
  }
  return temp_file_path_;
}

bool BellisDownloadOperation::isExecuting() {
  const std::lock_guard lock(mutex_);
  return executing_;
}

bool BellisDownloadOperation::isFinished() {
  const std::lock_guard lock(mutex_);
  return finished_;
}

bool BellisDownloadOperation::isTaskCancel() {
  const std::lock_guard lock(mutex_);
  return cancelled_;
}

int64_t BellisDownloadOperation::responseType() {
  const std::lock_guard lock(mutex_);
  return response_type_;
}

int64_t BellisDownloadOperation::contentLength() {
  const std::lock_guard lock(mutex_);
  return content_length_;
}

void BellisDownloadOperation::waitUntilFinished() {
  std::unique_lock lock(mutex_);
  done_.wait(lock, [this] { return finished_; });
}

void BellisDownloadOperation::start() {
  {
    const std::lock_guard lock(mutex_);
    if (cancelled_) {
      finished_ = true;
      executing_ = false;
      done_.notify_all();
      return;
    }
    started_ = true;
    executing_ = true;
  }
  startRequest();
}

void BellisDownloadOperation::cancelTask() {
  const std::lock_guard lock(mutex_);
  if (finished_) return;
  cancelled_ = true;
  stop_.request_stop();
  if (started_) {
    executing_ = false;
    finished_ = true;
    done_.notify_all();
  }
}

void BellisDownloadOperation::startRequest() {
  if ((cacheType & kCacheTime) != 0 && checkLocalFileCacheValid(filePath)) return Finish();
  checkFileDiretValid(filePath);
  if (filePath.empty() || download_url_.empty()) {
    return Fail(BellisDownloadError{.code = BellisDownloadError::kNotSent,
                                    .text = "the request was not sent"});
  }
  Receive(stop_.get_token());
}

void BellisDownloadOperation::Receive(std::stop_token stop) {
  struct Channel {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Event> events;
    void Push(Event event) {
      {
        const std::lock_guard lock(mutex);
        events.push_back(std::move(event));
      }
      ready.notify_one();
    }
  };
  const auto channel = std::make_shared<Channel>();
  platform::HttpRequest request{
      .url = download_url_,
      .timeout = std::chrono::milliseconds(0),
      .stall_timeout = std::chrono::seconds(std::max<int64_t>(timeOut, 1)),
      .max_response_bytes = kMaxBodyBytes,
      .follow_redirects = true,
      .progress = [channel](uint64_t received, int64_t expected) {
        channel->Push({.received = static_cast<int64_t>(received), .expected = expected});
      }};
  platform::SendHttpAsync(
      std::move(request),
      [channel](platform::HttpResponse response) {
        channel->Push({.final = true, .response = std::move(response)});
      },
      stop);

  Event event;
  while (true) {
    {
      std::unique_lock lock(channel->mutex);
      channel->ready.wait(lock, [&] { return !channel->events.empty(); });
      event = std::move(channel->events.front());
      channel->events.pop_front();
    }
    if (event.final) break;
    if (progressBlock && !isTaskCancel()) progressBlock(event.received, event.expected);
  }

  platform::HttpResponse& response = event.response;
  const auto set_type = [this](int64_t type) {
    const std::lock_guard lock(mutex_);
    response_type_ = type;
  };
  if (response.head_status == 0) {
    if (response.error == platform::HttpError::kCancelled) return;  // cancelTask has finished it.
    if (response.error == platform::HttpError::kTimedOut) {
      set_type(kTimedOutType);
      return Fail(
          BellisDownloadError{.code = BellisDownloadError::kTimedOut, .text = "no answer in time"});
    }
    set_type(kFailed);
    return Fail(
        BellisDownloadError{.code = BellisDownloadError::kTransport, .text = response.error_text});
  }
  if ((cacheType & kCacheLastModified) != 0 &&
      ServerCopyNotNewer(response.Header("Last-Modified"))) {
    set_type(kNotModified);
    return Finish();
  }
  {
    const std::lock_guard lock(mutex_);
    response_type_ = kReceiving;
    const std::string length = response.Header("Content-Length");
    content_length_ = length.empty() ? -1 : std::strtoll(length.c_str(), nullptr, 10);
  }
  // A refused answer or a cut leaves the file that was there.
  if (response.head_status != kStatusOk) return Fail(std::nullopt);
  if (response.error != platform::HttpError::kNone) {
    set_type(kFailed);
    return Fail(
        BellisDownloadError{.code = BellisDownloadError::kTransport, .text = response.error_text});
  }
  if (!Save(response.body)) return Fail(std::nullopt);
  {
    const std::lock_guard lock(mutex_);
    if (localSave || content_length_ <= kMemoryLimit) {
      response_data_ = std::move(response.body);
      has_response_data_ = true;
    }
  }
  set_type(kFinished);
  Finish();
}

bool BellisDownloadOperation::ServerCopyNotNewer(const std::string& last_modified) const {
  const auto local = localFileModifiedDate(filePath);
  if (!local) return false;
  const std::optional<SystemTime> remote = last_modified.empty()
                                               ? std::optional(SystemTime(kReferenceDate))
                                               : ParseHttpDate(last_modified);
  return remote && *remote <= *local;
}

bool BellisDownloadOperation::Save(const std::string& body) {
  std::error_code error;
  fs::create_directories(fs::path(filePath).parent_path(), error);
  const std::string temp = tempFilePath();
  {
    std::ofstream file(temp, std::ios::binary | std::ios::trunc);
    file.write(body.data(), static_cast<std::streamsize>(body.size()));
    file.close();
    if (!file) {
      fs::remove(temp, error);
      return false;
    }
  }
  fs::rename(temp, filePath, error);
  if (error) {
    fs::remove(temp, error);
    return false;
  }
  return true;
}

void BellisDownloadOperation::Finish() {
  if (isTaskCancel()) return;
  if (completion) completion(true, *this, std::nullopt);
  SetDone();
}

void BellisDownloadOperation::Fail(const std::optional<BellisDownloadError>& error) {
  if (isTaskCancel()) return;
  if (completion) completion(false, *this, error);
  stop_.request_stop();
  cancelTask();
}

void BellisDownloadOperation::SetDone() {
  const std::lock_guard lock(mutex_);
  finished_ = true;
  executing_ = false;
  done_.notify_all();
}

}  // namespace bellis
