#include "effects/drover/drover_download_task_runnable.h"

#include <charconv>
#include <mutex>
#include <string_view>
#include <vector>

#include "effects/drover/drover_log.h"
#include "effects/drover/drover_utils.h"

namespace drover {
namespace {

constexpr char kSource[] = "drover_download_task_runnable";
constexpr char kFileIoSource[] = "drover_fileio_helper";

std::mutex factory_mutex;
DroverDownloadTaskRunnable::ConnectorFactory& Factory() {
  static auto* const factory = new DroverDownloadTaskRunnable::ConnectorFactory;
  return *factory;
}

std::shared_ptr<AbstractNetworkConnector> MakeConnector(const std::string& url) {
  DroverDownloadTaskRunnable::ConnectorFactory factory;
  {
    const std::lock_guard lock(factory_mutex);
    factory = Factory();
  }
  if (factory) return factory(url);
  return std::make_shared<NetworkConnectorApple>(url);
}

// A decimal "Content-Length" read as a signed 32-bit value; 0 when missing or not a number of
// bytes. A negative length, -1 say, describes no body: read as unsigned it would let through a
// body of up to 4 GiB, where a length that is missing lets none through.
uint32_t ParseLength(const std::string& text) {
  int32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data() || value < 0) return 0;
  return static_cast<uint32_t>(value);
}

// Whether a "Content-Range" of the form "bytes FIRST-LAST/TOTAL" names another first byte than
// `offset`, or a whole length other than `total`: its bytes belong elsewhere in the file, or to
// another file, and appended at the offset they would make a file that is neither. A total of "*"
// is unknown and names nothing; text of no such form is left to the rest of the checks.
bool NamesAnotherRange(const std::string& range, uint32_t offset, uint32_t total) {
  constexpr std::string_view kUnit = "bytes ";
  const std::string_view text(range);
  if (!text.starts_with(kUnit)) return false;
  const char* const end = text.data() + text.size();
  uint64_t first = 0;
  uint64_t last = 0;
  uint64_t length = 0;
  const auto dash = std::from_chars(text.data() + kUnit.size(), end, first);
  if (dash.ec != std::errc() || dash.ptr == end || *dash.ptr != '-') return false;
  const auto slash = std::from_chars(dash.ptr + 1, end, last);
  if (slash.ec != std::errc() || slash.ptr == end || *slash.ptr != '/') return false;
  if (first != offset) return true;
  if (std::string_view(slash.ptr + 1, end) == "*") return false;
  const auto whole = std::from_chars(slash.ptr + 1, end, length);
  if (whole.ec != std::errc() || whole.ptr != end) return false;
  return length != total;
}

}  // namespace

DroverFileIoHelper::DroverFileIoHelper(const std::string& path, bool append)
    : file_(path, std::ios::binary | std::ios::out | (append ? std::ios::app : std::ios::trunc)) {}

bool DroverFileIoHelper::AppendData(const char* data, size_t length) {
  if (!file_.is_open()) return false;
  const std::streamoff begin = file_.fail() ? -1 : static_cast<std::streamoff>(file_.tellp());
  file_.seekp(0, std::ios::end);
  file_.write(data, static_cast<std::streamsize>(length));
  const std::streamoff end = file_.fail() ? -1 : static_cast<std::streamoff>(file_.tellp());
  if (file_.bad() || begin < 0 || end < 0) {
    DROVER_LOGE(kFileIoSource, "DroverFileIoHelper::AppendData BAD");
    return false;
  }
  if (end - begin == static_cast<std::streamoff>(length)) return true;
  DROVER_LOGE(kFileIoSource, "DroverFileIoHelper::AppendData (posE - posB != dataLen)");
  return false;
}

bool DroverFileIoHelper::Close() {
  if (!file_.is_open()) return false;
  file_.flush();
  file_.close();
  return !file_.fail();
}

DroverDownloadTaskRunnable::DroverDownloadTaskRunnable(std::shared_ptr<DroverDownloadTaskBean> task,
                                                       StatusSink status_sink, EndSink end_sink)
    : task_(std::move(task)),
      status_sink_(std::move(status_sink)),
      end_sink_(std::move(end_sink)),
      id_(RandomId()) {
  DROVER_LOGI(kSource,
              "DroverDownloadTaskRunnable::(@%d)DroverDownloadTaskRunnable [mRunning: %d, url: %s]",
              Identity(), 0, task_ ? task_->taskUrl.c_str() : "");
}

DroverDownloadTaskRunnable::~DroverDownloadTaskRunnable() {
  const bool joinable = thread_ && thread_->joinable();
  DROVER_LOGI(kSource, "DroverDownloadTaskRunnable::(@%d)~DroverDownloadTaskRunnable begin (%d)",
              Identity(), joinable ? 1 : 0);
  if (joinable && thread_->get_id() != std::this_thread::get_id()) thread_->join();
  DROVER_LOGI(kSource, "DroverDownloadTaskRunnable::(@%d)~DroverDownloadTaskRunnable end",
              Identity());
}

void DroverDownloadTaskRunnable::SetConnectorFactory(ConnectorFactory factory) {
  const std::lock_guard lock(factory_mutex);
  Factory() = std::move(factory);
}

void DroverDownloadTaskRunnable::Begin() {
  if (thread_) return;
  // Set before the thread starts, so that a quick run cannot read it clear and end Stopped.
  mRunning = true;
  DROVER_LOGI(kSource, "DroverDownloadTaskRunnable::(@%d)Begin@%d", Identity(),
              static_cast<int>(ThreadTag()));
  thread_ = std::make_unique<std::thread>([this] { Run(); });
  thread_->detach();
}

void DroverDownloadTaskRunnable::Pause() {
  DROVER_LOGI(kSource, "DroverDownloadTaskRunnable::(@%d)Pause@%d", Identity(),
              static_cast<int>(ThreadTag()));
  mRunning = false;
}

void DroverDownloadTaskRunnable::Notify(DroverDownloadTaskStatus status, uint32_t a, uint32_t b,
                                        const std::string& message) {
  if (status_sink_) status_sink_(task_, status, a, b, message);
}

void DroverDownloadTaskRunnable::Run() {
  if (WaitForInterval()) Notify(DroverDownloadTaskStatus::RetryWaited, 0, 0, {});
  if (!connector_ && task_) connector_ = MakeConnector(task_->taskUrl);
  Notify(DroverDownloadTaskStatus::Started, 0, 0, {});
  uint32_t offset = PrepareRange();
  std::string error;
  uint32_t total = 0;
  if (connector_) {
    connector_->Connect(true);
    // A server may ignore a range and answer with the whole file: that body is taken afresh, in
    // place of the partial file, rather than refused and asked for again from the first byte.
    if (offset != 0 && connector_->GetResponseCode() == kHttpStatusOk) offset = 0;
    total = offset != 0 ? task_->totalSize : ParseLength(connector_->GetHeader("Content-Length"));
    if (CheckResponse(offset)) {
      std::vector<char> buffer(kReadBufferBytes);
      error = Receive(offset, total, buffer.data());
    } else {
      error = connector_->GetLastError();
      // A refused answer never completes, whatever its length.
      if (error.empty()) error = "drover unknown error";
      // A resume the server refused (412 for a changed entity, 206 for a range that starts
      // elsewhere or belongs to a file of another length) starts over: without this the same
      // refused range would be asked for ever.
      const int code = connector_->GetResponseCode();
      const bool other_range =
          offset != 0 && code == kHttpStatusPartial &&
          NamesAnotherRange(connector_->GetHeader("Content-Range"), offset, task_->totalSize);
      if (other_range) error = "drover range error";
      if (offset != 0 && (code == kHttpStatusPreconditionFailed || other_range)) {
        DeletePath(task_->TargetFile(), true);
        task_->ETag.clear();
        offset = 0;
      }
    }
  } else {
    error = "drover unknown error";
  }
  if (offset != total && error.empty() && mRunning) error = "drover unknown error";

  if (!error.empty()) {
    Notify(DroverDownloadTaskStatus::Failed, offset, total, error);
  } else if (mRunning) {
    Notify(DroverDownloadTaskStatus::Completed, offset, total, {});
  } else {
    Notify(DroverDownloadTaskStatus::Stopped, offset, total, {});
  }
  DROVER_LOGI(kSource, "DroverDownloadTaskRunnable::(@%d)Run End", Identity());
  // May destroy this runnable: nothing of it is touched afterwards.
  if (end_sink_) {
    const EndSink end_sink = end_sink_;
    const auto task = task_;
    const std::string id = id_;
    end_sink(task, id);
  }
}

std::string DroverDownloadTaskRunnable::Receive(uint32_t& offset, uint32_t total, char* buffer) {
  ReadIntegrityHeaders();
  Notify(DroverDownloadTaskStatus::Connected, 0, total, {});
  MakeDirs(task_->taskTargetPath, kDroverDirMode);
  DroverFileIoHelper file(task_->TargetFile(), offset != 0);
  std::string error;
  do {
    const int n = connector_->Read(buffer, kReadBufferBytes);
    error = connector_->GetLastError();
    if (n <= 0 || !error.empty()) break;
    // A body longer than announced would only be thrown away at the end: it fails at once,
    // before its excess reaches the disk.
    if (static_cast<uint64_t>(offset) + static_cast<uint64_t>(n) > total) {
      error = "drover unknown error";
      break;
    }
    if (!file.AppendData(buffer, static_cast<size_t>(n))) {
      error = "drover write file error";
      break;
    }
    offset += static_cast<uint32_t>(n);
    Notify(DroverDownloadTaskStatus::Downloading, offset, total, {});
  } while (error.empty() && mRunning);
  if (!file.Close() && error.empty()) error = "drover write file error";
  if (error.empty() && offset == total && !VerifyChecksum()) error = "drover checksum error";
  return error;
}

bool DroverDownloadTaskRunnable::WaitForInterval() {
  DROVER_LOGI(kSource, "DroverDownloadTaskRunnable::(@%d)WaitForInterval", Identity());
  bool need_wait = false;
  int64_t wait = 0;
  if (task_ && task_->retryDelay > 0) {
    wait = task_->lastRetryTime + task_->retryDelay - NowMillis();
    if (wait > 0) SleepMillis(wait);
    need_wait = true;
  }
  DROVER_LOGI(kSource,
              "DroverDownloadTaskRunnable::(@%d)WaitForInterval [needWait: %d, timeToWait: %ld, "
              "mRunning: %d]",
              Identity(), need_wait ? 1 : 0, static_cast<long>(wait), mRunning ? 1 : 0);
  return need_wait;
}

uint32_t DroverDownloadTaskRunnable::PrepareRange() {
  if (!connector_ || !task_) return 0;
  const uint32_t size = FileSize(task_->TargetFile());
  if (size == 0 || size >= task_->totalSize) return 0;
  if (!task_->ETag.empty()) connector_->SetHeader("If-Match", task_->ETag);
  connector_->SetHeader("Range", "bytes=" + std::to_string(size) + "-");
  return size;
}

bool DroverDownloadTaskRunnable::CheckResponse(uint32_t offset) {
  const int code = connector_->GetResponseCode();
  if (offset == 0) return code == kHttpStatusOk;
  const std::string range = connector_->GetHeader("Content-Range");
  return code == kHttpStatusPartial && !range.empty() &&
         !NamesAnotherRange(range, offset, task_->totalSize);
}

void DroverDownloadTaskRunnable::ReadIntegrityHeaders() {
  task_->ETag = connector_->GetHeader("ETag");
  task_->crc64 = connector_->GetHeader("x-cbs-hash-crc64ecma");
}

bool DroverDownloadTaskRunnable::VerifyChecksum() {
  if (!task_ || task_->crc64.empty()) return true;
  return Crc64OfFile(task_->TargetFile()) == task_->crc64;
}

}  // namespace drover
