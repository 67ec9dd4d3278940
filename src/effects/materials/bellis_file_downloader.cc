/*
 * Downloads one file per operation and moves it into place once its body is whole. A queue's
 * thread calls start, which ends at once on a fresh local file or else sends the request. A second
 * thread then runs the transfer and pushes head, body chunks and a final event into a Channel,
 * while the queue's thread pops them in Receive, judges the head and writes a temporary file.
 * Settle turns the outcome into Finish or Fail, which run the completion. The progress flags are
 * guarded by the operation's mutex_, but the public fields are read without it and must be set
 * before queueing.
 */
#include "effects/materials/bellis_file_downloader.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <random>
#include <sstream>
#include <string_view>

#include "effects/base/platform_utils.h"
#include "os/file_descriptor.h"
#include "os/files.h"
#include "platform/http_client.h"

namespace bellis {
namespace {

namespace fs = std::filesystem;
using SystemTime = std::chrono::system_clock::time_point;

constexpr int kStatusOk = 200;
// A temporary file's number, from 0 up, in its name "NAME.NUMBER.temp".
constexpr long kTempNumbers = 1000;
constexpr char kCacheFolder[] = "BellisCache";
constexpr char kFileCacheFolder[] = "FileDownloadCache";
// An answer without "Last-Modified" dates from here, so any local file counts as current.
constexpr std::chrono::seconds kReferenceDate{978'307'200};  // 2001-01-01 00:00:00 UTC

std::mutex clock_mutex;
// The caller must hold clock_mutex. The object is never deleted, so a thread still running while
// the process exits finds it intact.
BellisDownloadOperation::Clock& ClockSlot() {
  static auto* const clock = new BellisDownloadOperation::Clock;
  return *clock;
}

SystemTime Now() {
  BellisDownloadOperation::Clock clock;
  {
    // Only the copy is made under the lock. The clock itself runs outside it, so it may call
    // SetClock without a deadlock.
    const std::lock_guard lock(clock_mutex);
    clock = ClockSlot();
  }
  return clock ? clock() : std::chrono::system_clock::now();
}

// "EEE, dd MMM yyyy HH:mm:ss zzz" with the zone GMT or UTC; nothing for any other text.
std::optional<SystemTime> ParseHttpDate(const std::string& text) {
  std::tm parts{};
  std::istringstream stream(text);
  // get_time reads day and month names by the stream's locale, while HTTP dates are in English
  // whatever the user's language.
  stream.imbue(std::locale::classic());
  stream >> std::get_time(&parts, "%a, %d %b %Y %H:%M:%S");
  std::string zone;
  stream >> zone;
  if (stream.fail() || (zone != "GMT" && zone != "UTC")) return std::nullopt;
  // timegm reads the fields as UTC, where mktime would shift them by the local zone: "Thu, 01 Jan
  // 1970 00:01:00 GMT" becomes 60 seconds after the epoch.
  return std::chrono::system_clock::from_time_t(timegm(&parts));
}

// Schemes are compared without regard to case: "HTTP://" is as plain as "http://".
bool HasPlainScheme(std::string_view url) {
  static constexpr std::string_view kPlain = "http://";
  return url.size() >= kPlain.size() &&
         std::ranges::equal(url.substr(0, kPlain.size()), kPlain, [](char a, char b) {
           // tolower is undefined for negative values other than EOF, and a plain char can be
           // negative for bytes above 127, hence the cast.
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

// With the scheme http, the scheme and every later "http://" become https.
std::string Rewritten(std::string url) {
  static constexpr std::string_view kPlain = "http://";
  static constexpr std::string_view kSecure = "https://";
  if (HasPlainScheme(url)) {
    url.replace(0, kPlain.size(), kSecure);
    for (size_t at = url.find(kPlain); at != std::string::npos; at = url.find(kPlain, at)) {
      url.replace(at, kPlain.size(), kSecure);
      at += kSecure.size();
    }
  } else if (url.starts_with("//")) {
    url = "https:" + url;
  }
  return url;
}

}  // namespace

// What the transfer hands to the operation's thread, in order.
struct BellisDownloadOperation::Event {
  // SendRequest sets head or final, not both; with neither set, chunk carries body bytes. The
  // response is filled in for head and final events.
  bool head = false;
  bool final = false;
  std::string chunk;
  platform::HttpResponse response;
};

BellisOperationQueue::BellisOperationQueue(int max_concurrent) {
  // Threads begin to run inside the constructor. threads_ is the last member, so the mutex, the
  // condition and the list exist before the first thread uses them. A count of zero or less starts
  // none, and added operations then just wait.
  for (int i = 0; i < max_concurrent; ++i) threads_.emplace_back([this] { Work(); });
}

BellisOperationQueue::~BellisOperationQueue() {
  {
    const std::lock_guard lock(mutex_);
    // Changed under the lock, so that a worker between its test and its sleep cannot miss the
    // wake-up that follows.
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
    // Runs without the lock, so other threads can add and take operations meanwhile. The pointer
    // is dropped before the next wait, so an idle worker keeps no operation alive.
    operation->start();
  }
}

BellisFileDownloader& BellisFileDownloader::sharedInstance() {
  // Never deleted, so the queues' destructors, which join their threads, do not run at process
  // exit.
  static auto* const downloader = new BellisFileDownloader;
  return *downloader;
}

std::shared_ptr<BellisDownloadOperation> BellisDownloadOperation::operationWithURL(
    const std::string& url, const std::optional<std::string>& file_path,
    std::weak_ptr<void> target) {
  auto operation = std::make_shared<BellisDownloadOperation>();
  operation->setDownloadUrl(url);
  // The cache name hashes the URL as given, not as setDownloadUrl rewrote it, so the http and
  // https forms of one address get two cache files.
  operation->filePath = file_path ? *file_path : fileCachePathWithURL(url, "");
  operation->target = std::move(target);
  operation->cacheType = kCacheTime | kCacheLastModified;
  return operation;
}

std::string BellisDownloadOperation::fileCachePathWithName(const std::string& name,
                                                           const std::string& type) {
  // Nothing is put between CachesDirectory() and the folder name, so its result must end with a
  // separator.
  std::string path = os::CachesDirectory() + kCacheFolder + "/" + kFileCacheFolder + "/" + name;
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
  // The nanoseconds are cast because the system clock's tick may be coarser than that.
  return SystemTime(std::chrono::seconds(info.st_mtim.tv_sec) +
                    std::chrono::duration_cast<SystemTime::duration>(
                        std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

bool BellisDownloadOperation::checkLocalFileCacheValid(const std::string& path) {
  const auto modified = localFileModifiedDate(path);
  // A file 172,799 seconds old is valid, one of 172,800 is not. A modification date in the future
  // gives a negative age and counts as valid.
  return modified && Now() - *modified < kCacheLife;
}

bool BellisDownloadOperation::checkFileDiretValid(const std::string& path) {
  const fs::path directory = fs::path(path).parent_path();
  std::error_code error;
  if (fs::is_directory(directory, error)) return true;
  fs::create_directories(directory, error);
  // Asked again because create_directories also returns false when another thread made the folder
  // first.
  return fs::is_directory(directory, error);
}

void BellisDownloadOperation::setDownloadUrl(const std::string& url) {
  download_url_ = Rewritten(url);
}

const std::string& BellisDownloadOperation::responseData() {
  const std::lock_guard lock(mutex_);
  // The flag, not the text, tells whether the data was loaded, so an empty body or a missing file
  // is not read again. Call this once the operation has ended: an earlier call takes whatever the
  // file holds at that moment.
  if (!has_response_data_) {
    std::ifstream file(filePath, std::ios::binary);
    response_data_.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    has_response_data_ = true;
  }
  return response_data_;
}

std::optional<std::string> BellisDownloadOperation::responseString() {
  const std::string& data = responseData();
  // An empty body and an unreadable file look the same here: both give nothing.
  if (data.empty()) return std::nullopt;
  return data;
}

const std::string& BellisDownloadOperation::tempFilePath() {
  const std::lock_guard lock(mutex_);
  if (temp_file_path_.empty()) {
    std::random_device device;
    const fs::path path(filePath);
    // stem() drops the extension, so "a.png" and "a.jpg" in one folder draw from the same names,
    // such as "a.17.temp"; the exclusive creation below keeps them apart.
    const std::string stem = path.parent_path().string() + "/" + path.stem().string() + ".";
    const auto named = [&stem](long number) { return stem + std::to_string(number) + ".temp"; };
    const long first = std::uniform_int_distribution<long>(0, kTempNumbers - 1)(device);
    temp_file_path_ = named(first);
    // Two downloads of one file at once would otherwise write into one temporary file and move
    // it into place twice: a number whose file exists is passed over, and the one chosen is
    // created at once so that no other operation takes it. With every number taken, or a folder
    // that does not exist yet, the first stands.
    for (long step = 0; step < kTempNumbers; ++step) {
      // The numbers wrap around: starting from 998, the loop tries 998, 999, 0, 1 and so on, each
      // at most once.
      const std::string candidate = named((first + step) % kTempNumbers);
      // O_EXCL makes the test and the creation a single step, also between processes. The empty
      // file it leaves is the reservation.
      const os::FileDescriptor file(
          ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
      if (!file.valid() && errno == EEXIST) continue;
      if (file.valid()) temp_file_path_ = candidate;
      break;
    }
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
  // Finish and Fail run the completion before the end is marked, so a completion that waits on its
  // own operation would block forever. After cancelTask the wait may return while the transfer is
  // still winding down.
  done_.wait(lock, [this] { return finished_; });
}

void BellisDownloadOperation::start() {
  {
    const std::lock_guard lock(mutex_);
    // Cancelled while still queued: the end is marked only now, when a worker reaches the
    // operation, and no completion runs.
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
  // Runs Receive's stop callback on this thread with mutex_ held, so nothing that reacts to the
  // stop may lock that mutex.
  stop_.request_stop();
  // A started operation counts as finished at once, although its thread may still be ending the
  // transfer. Finish and Fail test for the cancellation first and then skip the completion.
  if (started_) {
    executing_ = false;
    finished_ = true;
    done_.notify_all();
  }
}

void BellisDownloadOperation::startRequest() {
  // A fresh file ends the operation as a success without any request, and the response type stays
  // kNoResponse.
  if ((cacheType & kCacheTime) != 0 && checkLocalFileCacheValid(filePath)) return Finish();
  // Must come before Receive, because tempFilePath can reserve a name only in a folder that
  // exists.
  checkFileDiretValid(filePath);
  if (filePath.empty() || download_url_.empty()) {
    return Fail(BellisDownloadError{.code = BellisDownloadError::kNotSent,
                                    .text = "the request was not sent"});
  }
  Receive(stop_.get_token());
}

// Carries the answer from the HTTP thread to the operation's thread, where the body is written and
// the progress callback runs. The transfer is held back while kMaxQueuedBytes wait, and let go
// again once half of them are written.
struct BellisDownloadOperation::Channel {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Event> events;
  size_t queued = 0;
  const std::shared_ptr<platform::HttpBodyValve> valve =
      std::make_shared<platform::HttpBodyValve>();

  void Push(Event event) {
    {
      const std::lock_guard lock(mutex);
      // Counted before the move below takes the chunk's contents away.
      queued += event.chunk.size();
      if (queued >= kMaxQueuedBytes) valve->Shut();
      events.push_back(std::move(event));
    }
    ready.notify_one();
  }
  // Nothing when `deadline` passes first.
  std::optional<Event> Pop(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(mutex);
    const auto any = [&] { return !events.empty(); };
    if (!deadline) {
      ready.wait(lock, any);
    } else if (!ready.wait_until(lock, *deadline, any)) {
      return std::nullopt;
    }
    Event event = std::move(events.front());
    events.pop_front();
    queued -= event.chunk.size();
    // The distance between the two limits keeps the valve from switching at every chunk. With
    // chunks of 65,536 bytes and nothing popped, it shuts at the 16th (1,048,576 bytes); it opens
    // when 7 are left (458,752), as 8 are exactly half and not below it. Both switches happen
    // under the mutex, so they follow the count.
    if (valve->shut() && queued < kMaxQueuedBytes / 2) valve->Open();
    return event;
  }
};

// The body as it goes to the temporary file, and into memory while it may stay there (all of it
// with local saving, else up to kMemoryLimit).
struct BellisDownloadOperation::Body {
  std::ofstream file;
  std::string kept;
  bool keep_in_memory = true;
  int64_t received = 0;
  bool write_error = false;

  // False, for good, once a chunk would pass kMaxBodyBytes or could not be written whole.
  bool Append(std::string_view chunk, const std::string& temp, bool local_save) {
    // A subtraction cannot overflow as a sum might, and it does not wrap because received never
    // passes kMaxBodyBytes. With 1,073,741,800 bytes received, a chunk of 24 still fits and one of
    // 25 does not.
    if (chunk.size() > kMaxBodyBytes - static_cast<size_t>(received)) {
      write_error = true;
      return false;
    }
    // Opened at the first chunk, so an empty body leaves the stream unopened, which Receive tests
    // for.
    if (!file.is_open()) file.open(temp, std::ios::binary | std::ios::trunc);
    file.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    received += static_cast<int64_t>(chunk.size());
    if (!file) {
      write_error = true;
      return false;
    }
    if (keep_in_memory && (local_save || received <= kMemoryLimit)) {
      kept.append(chunk);
    } else {
      // Stays off for the rest of the body, since text collected from here on would lack its
      // beginning. Without local saving, 10,485,760 bytes are kept and one more drops them all.
      keep_in_memory = false;
      kept.clear();
    }
    return true;
  }
};

std::jthread BellisDownloadOperation::SendRequest(const std::shared_ptr<Channel>& channel,
                                                  const std::stop_source& abort) {
  platform::HttpRequest request{.url = download_url_,
                                .timeout = std::chrono::milliseconds(0),
                                .connect_timeout = TimeLimit(),
                                .follow_redirects = true,
                                .stall_timeout = TimeLimit(),
                                .stall_bytes_per_second = platform::kDownloadStallBytesPerSecond,
                                .on_body =
                                    [channel, aborted = abort.get_token()](std::string_view chunk) {
                                      if (aborted.stop_requested()) return false;
                                      // Copied, because the chunk is written later and on another
                                      // thread.
                                      channel->Push({.chunk = std::string(chunk)});
                                      return true;
                                    },
                                .on_head =
                                    [channel](const platform::HttpResponse& head) {
                                      channel->Push({.head = true, .response = head});
                                    },
                                .valve = channel->valve};
  return std::jthread([channel, request = std::move(request), token = abort.get_token()]() mutable {
    // Pushed however the transfer ended; Receive's loop has no other way out.
    channel->Push({.final = true, .response = platform::SendHttp(std::move(request), token)});
  });
}

void BellisDownloadOperation::Receive(std::stop_token stop) {
  const auto channel = std::make_shared<Channel>();
  // Ends the transfer when the operation is cancelled, or when the answer is not wanted.
  std::stop_source abort;
  // If the operation was cancelled before this point, the callback fires at once and the transfer
  // starts with its stop already requested. A separate source lets a refused answer end the
  // transfer without marking the operation as cancelled.
  const std::stop_callback cancelled(stop, [&abort] { abort.request_stop(); });
  // Declared after abort and the callback, so on every return the thread is joined before they are
  // destroyed.
  const std::jthread sender = SendRequest(channel, abort);

  const std::string temp = tempFilePath();
  Body body;
  std::optional<Verdict> verdict;
  // The watchdog: an answer whose head has not come within the time limit is given up.
  const auto answer_due = std::chrono::steady_clock::now() + TimeLimit();
  bool timed_out = false;
  Event event;
  while (true) {
    // The deadline holds until a head is judged. After that the wait has no limit of its own, and
    // silences in the body are left to the request's stall limit.
    std::optional<Event> next =
        channel->Pop(verdict || timed_out ? std::nullopt : std::optional(answer_due));
    if (!next) {
      timed_out = TimeOutUnanswered();
      // The loop goes on after this: it pops what still comes until the sender's final event, and
      // the failure is reported only then.
      if (timed_out) abort.request_stop();
      continue;
    }
    event = std::move(*next);
    if (event.final) break;
    if (event.head) {
      // A head that comes after the time-out changes nothing, since the response type is already
      // kTimedOutType.
      if (timed_out) continue;
      verdict = Judge(event.response);
      if (*verdict != Verdict::kTake) abort.request_stop();
      continue;
    }
    // Chunks queued before an abort took effect are popped and dropped. Popping them also lets a
    // shut valve open again.
    if (body.write_error || verdict != Verdict::kTake) continue;
    if (!body.Append(event.chunk, temp, localSave)) {
      abort.request_stop();
      continue;
    }
    // Runs without a lock on the thread that writes, so a slow callback delays the writing and,
    // once the queue is full, the transfer. The count already includes this chunk.
    if (progressBlock && !isTaskCancel()) progressBlock(body.received, contentLength());
  }
  // Closing a file that was never opened (an empty body) marks it failed.
  const bool opened = body.file.is_open();
  // Closing writes out the last buffered bytes and can itself fail, so it comes before the check
  // for a write error and before the file is moved.
  if (opened) body.file.close();
  if (timed_out) {
    std::error_code error;
    fs::remove(temp, error);
    return Fail(TimedOut());
  }
  const bool write_error = body.write_error || (opened && body.file.fail());
  Settle(event.response, verdict, write_error, temp, std::move(body.kept), body.keep_in_memory);
}

BellisDownloadOperation::Verdict BellisDownloadOperation::Judge(
    const platform::HttpResponse& head) {
  const std::string* last_modified = head.Header("Last-Modified");
  // SendRequest puts no condition on the request, so the dates are compared here, from the head
  // alone.
  if ((cacheType & kCacheLastModified) != 0 &&
      ServerCopyNotNewer(last_modified ? *last_modified : std::string())) {
    const std::lock_guard lock(mutex_);
    response_type_ = kNotModified;
    return Verdict::kCurrent;
  }
  const std::lock_guard lock(mutex_);
  response_type_ = kReceiving;
  const std::string* length = head.Header("Content-Length");
  // A header without a leading number gives 0, which differs from the -1 for no header.
  content_length_ = length ? std::strtoll(length->c_str(), nullptr, 10) : -1;
  return head.answered_status == kStatusOk ? Verdict::kTake : Verdict::kRefused;
}

// Goes from the least complete outcome to the most: no answer, a local file that is current, a
// failed transfer, a refused or cut one, and last a whole body. Each way out but the last removes
// the temporary file, which tempFilePath may have created even if no byte came.
bool BellisDownloadOperation::Settle(const platform::HttpResponse& response,
                                     std::optional<Verdict> verdict, bool write_error,
                                     const std::string& temp, std::string kept, bool kept_whole) {
  const auto set_type = [this](int64_t type) {
    const std::lock_guard lock(mutex_);
    response_type_ = type;
  };
  // Gone before the end is reported, so that a finished operation leaves only its file.
  const auto drop_temp = [&temp] {
    std::error_code error;
    fs::remove(temp, error);
  };
  const auto fail = [&](std::optional<int64_t> type,
                        const std::optional<BellisDownloadError>& error) {
    if (type) set_type(*type);
    drop_temp();
    Fail(error);
    return false;
  };
  if (!verdict && response.answered_status == 0) {
    // No answer at all.
    if (response.error == platform::HttpError::kCancelled) {
      drop_temp();  // cancelTask ended it.
      return false;
    }
    if (response.error == platform::HttpError::kTimedOut) return fail(kTimedOutType, TimedOut());
    return fail(kFailed, BellisDownloadError{.code = BellisDownloadError::kTransport,
                                             .text = response.error_text});
  }
  // No body arrived: the answer is judged now.
  if (!verdict) verdict = Judge(response);
  if (*verdict == Verdict::kCurrent) {
    drop_temp();
    Finish();
    return false;
  }
  // A transfer that failed says why, also after an answer that was refused: a redirect from
  // https to plain http is refused by the client once its answer has arrived. An answer that
  // was refused and ended here (cancelled), a cut or a failed write leaves the file that was there.
  if (response.error != platform::HttpError::kNone &&
      response.error != platform::HttpError::kCancelled) {
    return fail(kFailed, BellisDownloadError{.code = BellisDownloadError::kTransport,
                                             .text = response.error_text});
  }
  if (*verdict == Verdict::kRefused || write_error ||
      response.error == platform::HttpError::kCancelled) {
    // No type and no error are passed: the response type stays as Judge set it, and the completion
    // gets a failure without an error.
    return fail(std::nullopt, std::nullopt);
  }
  if (!Install(temp)) return fail(std::nullopt, std::nullopt);
  {
    const std::lock_guard lock(mutex_);
    // An unannounced length is -1 and passes this test; kept_whole then tells whether the body
    // stayed within the limit. A body not kept is read from the file when responseData asks for
    // it.
    if (kept_whole && (localSave || content_length_ <= kMemoryLimit)) {
      response_data_ = std::move(kept);
      has_response_data_ = true;
    }
  }
  // Set before Finish, so that the completion already sees the final type.
  set_type(kFinished);
  Finish();
  return true;
}

std::chrono::seconds BellisDownloadOperation::TimeLimit() const {
  // A timeOut of 0 becomes 1 second and one of 100,000 becomes 86,400.
  return std::chrono::seconds(std::clamp<int64_t>(timeOut, 1, kMaxTimeOut));
}

bool BellisDownloadOperation::TimeOutUnanswered() {
  const std::lock_guard lock(mutex_);
  // A judged answer has already moved the type on from kNoResponse, so it wins over the time-out.
  if (response_type_ != kNoResponse) return false;
  response_type_ = kTimedOutType;
  return true;
}

BellisDownloadError BellisDownloadOperation::TimedOut() const {
  return {.code = BellisDownloadError::kTimedOut,
          .text = "no answer within " + std::to_string(TimeLimit().count()) + " s"};
}

bool BellisDownloadOperation::ServerCopyNotNewer(const std::string& last_modified) const {
  const auto local = localFileModifiedDate(filePath);
  // Without a local file there is nothing to keep, so the answer must be taken.
  if (!local) return false;
  const std::optional<SystemTime> remote = last_modified.empty()
                                               ? std::optional(SystemTime(kReferenceDate))
                                               : ParseHttpDate(last_modified);
  // Equal dates count as not newer. A date that cannot be read gives false, so the file is
  // fetched.
  return remote && *remote <= *local;
}

bool BellisDownloadOperation::Install(const std::string& temp) {
  std::error_code error;
  if (!fs::exists(temp, error)) {
    // An empty body: nothing was streamed.
    std::ofstream(temp, std::ios::binary | std::ios::trunc);
  }
  fs::create_directories(fs::path(filePath).parent_path(), error);
  // Both paths lie in one folder, so the rename stays on one file system and replaces the old file
  // in a single step: a reader finds the old file or the new one, never a part. It overwrites the
  // error of the earlier calls and alone decides the result.
  fs::rename(temp, filePath, error);
  return !error;
}

void BellisDownloadOperation::Finish() {
  if (isTaskCancel()) return;
  // Called without mutex_, so the completion can use the operation's getters, which lock it.
  if (completion) completion(true, *this, std::nullopt);
  SetDone();
}

void BellisDownloadOperation::Fail(const std::optional<BellisDownloadError>& error) {
  if (isTaskCancel()) return;
  if (completion) completion(false, *this, error);
  stop_.request_stop();
  // Marks the end as a cancellation: a failed operation answers true to isTaskCancel, and a later
  // Finish or Fail returns at once.
  cancelTask();
}

void BellisDownloadOperation::SetDone() {
  // waitUntilFinished tests finished_ under this same mutex, so a waiter cannot miss the change.
  const std::lock_guard lock(mutex_);
  finished_ = true;
  executing_ = false;
  done_.notify_all();
}

}  // namespace bellis
