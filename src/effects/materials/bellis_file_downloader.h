// Fetches single files (images and other resources the engine loads by URL) into place, with an
// optional 48-hour time cache and an optional check against the server's "Last-Modified" that
// keeps the local file when the server's copy is not newer. The answer is judged by its head, so
// that a refused or current one is dropped before its body is read. The body goes to a temporary
// file beside the destination, which replaces it only once whole: a failed refresh leaves the old
// file. The transfer is held back while the writer lags, so that memory stays bounded. An
// operation reports on the thread of the queue that runs it. Any thread.

#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace platform {
struct HttpResponse;
}  // namespace platform

namespace bellis {

class BellisDownloadOperation;

// Runs operations on up to `max_concurrent` threads of its own, in the order they were added.
class BellisOperationQueue {
 public:
  explicit BellisOperationQueue(int max_concurrent);
  // Operations not yet begun never run; running ones are finished first.
  ~BellisOperationQueue();
  BellisOperationQueue(const BellisOperationQueue&) = delete;
  BellisOperationQueue& operator=(const BellisOperationQueue&) = delete;

  void addOperation(std::shared_ptr<BellisDownloadOperation> operation);

 private:
  void Work();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::shared_ptr<BellisDownloadOperation>> waiting_;
  bool quit_ = false;
  std::vector<std::thread> threads_;
};

// The process's two queues of file operations, each of up to kMaxConcurrent threads; a caller
// chooses the queue that runs its operation.
class BellisFileDownloader {
 public:
  static constexpr int kMaxConcurrent = 4;
  static BellisFileDownloader& sharedInstance();

  BellisOperationQueue& operationQueue() { return operation_queue_; }
  BellisOperationQueue& downloadQueue() { return download_queue_; }

 private:
  BellisFileDownloader() = default;
  BellisOperationQueue operation_queue_{kMaxConcurrent};
  BellisOperationQueue download_queue_{kMaxConcurrent};
};

// An operation's failure. Code 1001: the request could not be sent (no destination or URL);
// 1002: no answer within timeOut seconds. Other failures carry the client's text, or no error at
// all for a refused status or a failed write.
struct BellisDownloadError {
  static constexpr char kDomain[] = "BellisDownloadError";
  static constexpr int kNotSent = 1001;
  static constexpr int kTimedOut = 1002;
  static constexpr int kTransport = -1;
  std::string domain = kDomain;
  int code = 0;
  std::string text;
};

// One file to fetch: configured by its public fields before it is queued, then run once by a
// queue; its completion and progress arrive on that queue's thread.
class BellisDownloadOperation : public std::enable_shared_from_this<BellisDownloadOperation> {
 public:
  // Cache mode bits.
  static constexpr int64_t kCacheTime = 1;          // A file younger than 48 hours is kept.
  static constexpr int64_t kCacheLastModified = 2;  // The server's copy must be newer.
  static constexpr std::chrono::seconds kCacheLife{172'800};
  static constexpr int64_t kMemoryLimit = 10'485'760;  // Larger bodies are not kept in memory.
  static constexpr size_t kMaxBodyBytes = size_t{1} << 30;
  // Body bytes that may wait for the writer before the transfer is held back.
  static constexpr size_t kMaxQueuedBytes = size_t{1} << 20;

  // Progress of the answer.
  enum ResponseType : int64_t {
    kNoResponse = 0,
    kReceiving = 1,
    kFinished = 2,
    kFailed = 3,
    kNotModified = 4,
    kTimedOutType = 5,
  };

  using Completion = std::function<void(bool success, BellisDownloadOperation& operation,
                                        const std::optional<BellisDownloadError>& error)>;
  // `expected` is the announced length, -1 when none was announced.
  using Progress = std::function<void(int64_t received, int64_t expected)>;
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // A null path caches the file under the MD5 of the URL. Cache mode 3.
  static std::shared_ptr<BellisDownloadOperation> operationWithURL(
      const std::string& url, const std::optional<std::string>& file_path,
      std::weak_ptr<void> target);
  // The cache folder "BellisCache/FileDownloadCache" in the user's cache folder.
  static std::string fileCachePathWithName(const std::string& name, const std::string& type);
  static std::string fileCachePathWithURL(const std::string& url, const std::string& type);
  static bool checkLocalFileCacheValid(const std::string& path);
  static std::optional<std::chrono::system_clock::time_point> localFileModifiedDate(
      const std::string& path);
  static bool checkFileDiretValid(const std::string& path);
  // The wall clock of the time cache; tests replace it, empty restores the system's.
  static void SetClock(Clock clock);

  // Run by the queue.
  void start();
  void cancelTask();
  // Blocks until the operation has finished (or was cancelled before it began).
  void waitUntilFinished();

  // Rewrites http (in any case) to https, and a URL that starts with "//" to https.
  void setDownloadUrl(const std::string& url);
  const std::string& downloadUrl() const { return download_url_; }
  // The body kept in memory, or the file's contents.
  const std::string& responseData();
  std::optional<std::string> responseString();
  const std::string& tempFilePath();

  bool isExecuting();
  bool isFinished();
  bool isTaskCancel();
  int64_t responseType();
  int64_t contentLength();

  static constexpr int64_t kMaxTimeOut = 86'400;

  std::string filePath;
  // Seconds, 1 to kMaxTimeOut: for reaching the server (its TLS handshake included), for the head
  // of its answer, and for each silence in the body or stretch of it that trickles in under
  // `platform::kDownloadStallBytesPerSecond`.
  int64_t timeOut = 30;
  bool localSave = false;
  int64_t cacheType = 0;
  Completion completion;
  Progress progressBlock;
  std::weak_ptr<void> target;
  // Kept for callers that hand one over; the events of an operation arrive in order on the
  // operation-queue thread that runs it.
  BellisOperationQueue* downloadQueue = nullptr;

 private:
  struct Event;
  struct Channel;
  struct Body;
  // What the head of an answer makes of it.
  enum class Verdict { kTake, kCurrent, kRefused };
  void startRequest();
  void Receive(std::stop_token stop);
  // Sends the request on a thread of its own, which hands the head, the body and the end of the
  // answer to `channel`; `abort` ends the transfer.
  std::jthread SendRequest(const std::shared_ptr<Channel>& channel, const std::stop_source& abort);
  Verdict Judge(const platform::HttpResponse& head);
  bool ServerCopyNotNewer(const std::string& last_modified) const;
  std::chrono::seconds TimeLimit() const;
  // The watchdog's step: true, with the response type set, when no answer has come yet.
  bool TimeOutUnanswered();
  BellisDownloadError TimedOut() const;
  // Ends the operation after the transfer; true when the temporary file took its place.
  bool Settle(const platform::HttpResponse& response, std::optional<Verdict> verdict,
              bool write_error, const std::string& temp, std::string kept, bool kept_whole);
  // False when the temporary file could not take the destination's place.
  bool Install(const std::string& temp);
  void Finish();
  void Fail(const std::optional<BellisDownloadError>& error);
  void SetDone();

  std::mutex mutex_;
  std::condition_variable done_;
  bool executing_ = false;
  bool finished_ = false;
  bool started_ = false;
  bool cancelled_ = false;
  int64_t response_type_ = kNoResponse;
  int64_t content_length_ = 0;
  std::stop_source stop_;

  std::string download_url_;
  bool has_response_data_ = false;
  std::string response_data_;
  std::string temp_file_path_;
};

}  // namespace bellis
