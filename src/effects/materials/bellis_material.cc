#include "nexo/effects/bellis_material.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

#include "effects/base/log.h"
#include "effects/drover/drover_manager.h"
#include "os/files.h"
#include "platform/main_queue.h"
#include "platform/settings.h"

namespace nexo {
namespace {

constexpr char kRecordFolder[] = "bellis_material";
constexpr char kContentServerSetting[] = "BellisContentServer";
constexpr char kDefaultKey[] = "BellisMaterialTypeDefault";
constexpr char kModelPackage[] = "model/models.zip";

struct TypeInfo {
  const char* key;
  const char* default_path;  // Below the content server.
};
constexpr std::array<TypeInfo, 5> kTypes = {{
    {"BellisMaterialTypeModel", kModelPackage},
    {"BellisMaterialTypeSticker", "resource/sticker.zip"},
    {"BellisMaterialTypeLUT", "resource/lookups.zip"},
    {"BellisMaterialTypeMakeup", "resource/makeup.zip"},
    {"BellisMaterialTypeBackground", "resource/background.zip"},
}};

// The algorithm types of the vision framework and the folder of each in the model package.
struct ModelFolder {
  int alg_type;
  const char* folder;
};
constexpr ModelFolder kModelFolders[] = {
    {0, "/aai"},       {10, "/bokeh"},    {13, "/pose"},         {23, "/autofaceshape"},
    {14, "/aai_hand"}, {21, "/aai_hand"}, {22, "/hair_segment"},
};

void ReplaceAll(std::string& text, const std::string& from) {
  if (from.empty()) return;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.erase(at, from.size());
  }
}

}  // namespace

// Hands the downloader's reports to the manager.
class BellisMaterialDroverCallback final : public drover::DroverCallback {
 public:
  explicit BellisMaterialDroverCallback(BellisMaterial* manager) : manager_(manager) {}

  void OnDownloadFinish(int code, const std::string& url, const std::string& file_name,
                        const std::string& target_path,
                        const std::vector<std::string>& names) override {
    DroverCallback::OnDownloadFinish(code, url, file_name, target_path, names);
    manager_->OnFinish(url, target_path, names);
  }
  void OnDownloadProgress(int code, const std::string& url, const std::string& file_name,
                          const std::string& target_path, uint32_t downloaded,
                          uint32_t total) override {
    DroverCallback::OnDownloadProgress(code, url, file_name, target_path, downloaded, total);
    manager_->OnProgress(url, downloaded, total);
  }
  void OnDownloadFail(int code, const std::string& url, const std::string& file_name,
                      const std::string& target_path, const std::string& message) override {
    DroverCallback::OnDownloadFail(code, url, file_name, target_path, message);
    manager_->OnFail(url, message);
  }

 private:
  BellisMaterial* const manager_;
};

BellisMaterial& BellisMaterial::sharedInstance() {
  // Never destroyed: the downloader may report while the process exits.
  static auto* const instance = new BellisMaterial;
  return *instance;
}

BellisMaterial::BellisMaterial() {
  drover::DroverConfig config;
  config.rootDir = downloadRecordPath();
  drover::DroverManager::GetInstance().Init(config);
}

BellisMaterial::~BellisMaterial() = default;

std::string BellisMaterial::downloadRecordPath() {
  const std::string path = os::DataDirectory() + kRecordFolder;
  makeDirExist(path);
  return path;
}

std::optional<std::string> BellisMaterial::makeDirExist(const std::string& path) {
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) return std::nullopt;
  std::filesystem::create_directories(path, error);
  if (error) return error.message();
  return std::nullopt;
}

uint64_t BellisMaterial::materialType(const std::string& key) {
  for (size_t i = 0; i < kTypes.size(); ++i) {
    if (key == kTypes[i].key) return i;
  }
  return kBellisMaterialNoType;
}

std::string BellisMaterial::materialTypeStr(uint64_t type) {
  return type < kTypes.size() ? kTypes[type].key : kDefaultKey;
}

void BellisMaterial::setContentServer(const std::string& url) {
  platform::WriteUserDefault(kContentServerSetting, url);
}

std::string BellisMaterial::contentServer() {
  return platform::ReadUserDefault(kContentServerSetting).value_or("");
}

void BellisMaterial::setMaterialURL(uint64_t type, const std::string& url) {
  if (url.empty()) return;
  const std::string key = materialTypeStr(type);
  const std::lock_guard lock(mutex_);
  if (has_request_) {
    BELLIS_LOGE(
        "You must call setMaterialUrl(MaterialType, String) before "
        "requestMaterial(MaterialType)");
  }
  for (auto& [entry_key, entry_url] : material_dict_) {
    if (entry_key == key) {
      entry_url = url;
      return;
    }
  }
  material_dict_.emplace_back(key, url);
}

std::optional<std::string> BellisMaterial::getMaterialURL(uint64_t type) {
  const std::string key = materialTypeStr(type);
  const std::lock_guard lock(mutex_);
  for (const auto& [entry_key, entry_url] : material_dict_) {
    if (entry_key == key) return entry_url;
  }
  if (type >= kTypes.size()) return std::nullopt;
  std::string server = contentServer();
  if (server.empty()) return std::nullopt;
  if (server.back() != '/') server += '/';
  material_dict_.emplace_back(key, server + kTypes[type].default_path);
  return material_dict_.back().second;
}

std::string BellisMaterial::getMaterialPath(uint64_t type) {
  const auto stored = platform::ReadUserDefault(materialTypeStr(type));
  if (!stored || stored->empty()) return {};
  return downloadRecordPath() + *stored;
}

uint64_t BellisMaterial::getMaterialType(const std::string& url) {
  if (url.empty()) return kBellisMaterialNoType;
  const std::lock_guard lock(mutex_);
  for (const auto& [key, entry_url] : material_dict_) {
    if (entry_url == url) return materialType(key);
  }
  return kBellisMaterialNoType;
}

bool BellisMaterial::requestMaterial(uint64_t type) {
  if (!getMaterialPath(type).empty()) return false;
  const auto url = getMaterialURL(type);
  if (!url || url->empty()) return false;
  {
    const std::lock_guard lock(mutex_);
    if (std::ranges::find(downloading_urls_, *url) != downloading_urls_.end()) return true;
    downloading_urls_.push_back(*url);
    errors_.erase(type);
  }
  auto& downloader = drover::DroverManager::GetInstance();
  downloader.SetCallback(getDroverCallback());
  downloader.DownloadResourceByUrl(*url, true, "", "");
  const std::lock_guard lock(mutex_);
  has_request_ = true;
  return true;
}

void BellisMaterial::setAlgModelPath(
    const std::function<void(int alg_type, const std::string& path)>& set_model_path) {
  const std::string model_path = getMaterialPath(BellisMaterialTypeModel);
  // Without a recorded package there is nothing to register: bare names such as "/aai" would
  // hide the folders that come with the library.
  if (model_path.empty()) return;
  for (const auto& [alg_type, folder] : kModelFolders) {
    const std::string path = model_path + folder;
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) set_model_path(alg_type, path);
  }
}

void BellisMaterial::setDelegate(std::weak_ptr<BellisMaterialDelegate> delegate) {
  const std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

std::shared_ptr<BellisMaterialDelegate> BellisMaterial::delegate() {
  const std::lock_guard lock(mutex_);
  return delegate_.lock();
}

std::vector<std::pair<std::string, std::string>> BellisMaterial::materialDict() {
  const std::lock_guard lock(mutex_);
  return material_dict_;
}

bool BellisMaterial::hasRequest() {
  const std::lock_guard lock(mutex_);
  return has_request_;
}

std::vector<std::string> BellisMaterial::downloadingUrls() {
  const std::lock_guard lock(mutex_);
  return downloading_urls_;
}

drover::DroverCallback* BellisMaterial::getDroverCallback() {
  const std::lock_guard lock(mutex_);
  if (!drover_callback_) drover_callback_ = std::make_unique<BellisMaterialDroverCallback>(this);
  return drover_callback_.get();
}

void BellisMaterial::RemoveDownloading(const std::string& url) {
  const std::lock_guard lock(mutex_);
  std::erase(downloading_urls_, url);
}

void BellisMaterial::Post(std::function<void(BellisMaterialDelegate&)> message) {
  platform::PostToMainQueue([weak =
                                 [this] {
                                   const std::lock_guard lock(mutex_);
                                   return delegate_;
                                 }(),
                             message = std::move(message)] {
    if (const auto delegate = weak.lock()) message(*delegate);
  });
}

void BellisMaterial::OnFinish(const std::string& url, const std::string& target_path,
                              const std::vector<std::string>& names) {
  RemoveDownloading(url);
  const uint64_t type = getMaterialType(url);
  if (names.empty()) {
    // The archive was corrupt or hostile and nothing of it was kept: not ready, and a later
    // request fetches it again.
    SetError(type, "the downloaded archive could not be unpacked");
    Post([type](BellisMaterialDelegate& delegate) { delegate.bellisMaterialOnError(type); });
    return;
  }
  SetError(type, {});
  if (type != kBellisMaterialNoType) {
    std::string path = target_path + "/" + names.front();
    ReplaceAll(path, downloadRecordPath());
    platform::WriteUserDefault(materialTypeStr(type), path);
  }
  Post([type](BellisMaterialDelegate& delegate) { delegate.bellisMaterialOnReady(type); });
}

void BellisMaterial::OnProgress(const std::string& url, uint32_t downloaded, uint32_t total) {
  const uint64_t type = getMaterialType(url);
  const float progress = static_cast<float>(downloaded) / static_cast<float>(total);
  Post([=](BellisMaterialDelegate& delegate) {
    delegate.bellisMaterialOnProgress(type, downloaded, total, progress);
  });
}

void BellisMaterial::OnFail(const std::string& url, const std::string& message) {
  RemoveDownloading(url);
  const uint64_t type = getMaterialType(url);
  SetError(type, message.empty() ? "the download failed" : message);
  Post([type](BellisMaterialDelegate& delegate) { delegate.bellisMaterialOnError(type); });
}

std::string BellisMaterial::getMaterialError(uint64_t type) {
  const std::lock_guard lock(mutex_);
  const auto found = errors_.find(type);
  return found == errors_.end() ? std::string() : found->second;
}

void BellisMaterial::SetError(uint64_t type, std::string error) {
  // The URL stays out of the log: it may carry the application's credentials.
  if (!error.empty()) {
    BELLIS_LOGE("BellisMaterial: the %s package failed: %s", materialTypeStr(type).c_str(),
                error.c_str());
  }
  const std::lock_guard lock(mutex_);
  if (error.empty()) {
    errors_.erase(type);
  } else {
    errors_[type] = std::move(error);
  }
}

}  // namespace nexo
