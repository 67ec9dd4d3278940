// The manager of the effects engine's downloadable packages: the model package of the vision
// algorithms and the sticker, lookup, makeup and background packages. The application says where
// each type is fetched from (or takes the content server's default, when one is configured),
// asks for a package, and hears through its delegate, on the main queue, when the package is
// ready, how the transfer goes, or that it failed. Finished packages are remembered across runs.
// One shared instance; callable from any thread.

#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "nexo/export.h"

namespace drover {
class DroverCallback;
}  // namespace drover

namespace nexo {

// Package types. Any other value has no key, no default location and no record.
enum BellisMaterialType : uint64_t {
  BellisMaterialTypeModel = 0,
  BellisMaterialTypeSticker = 1,
  BellisMaterialTypeLUT = 2,
  BellisMaterialTypeMakeup = 3,
  BellisMaterialTypeBackground = 4,
};
// What lookups answer when they find no type.
inline constexpr uint64_t kBellisMaterialNoType = UINT64_MAX;

// Every method is optional; each is called on the main queue.
class NEXO_EXPORT BellisMaterialDelegate {
 public:
  virtual ~BellisMaterialDelegate() = default;
  // The package of that type is downloaded, unpacked and recorded.
  virtual void bellisMaterialOnReady(uint64_t /*type*/) {}
  // `progress` is current / total, unguarded: a total of 0 gives a value that is not finite.
  virtual void bellisMaterialOnProgress(uint64_t /*type*/, uint64_t /*current*/, uint64_t /*total*/,
                                        float /*progress*/) {}
  // The transfer or the unpacking of that type failed; a later request starts again. Why it
  // failed is BellisMaterial::getMaterialError(type), and a line of the engine's log.
  virtual void bellisMaterialOnError(uint64_t /*type*/) {}
};

class NEXO_EXPORT BellisMaterial {
 public:
  static BellisMaterial& sharedInstance();

  // The folder of the package records (created when missing), in the user's data folder.
  static std::string downloadRecordPath();
  // Creates the folder with its parents when missing; the error text, or nothing on success.
  static std::optional<std::string> makeDirExist(const std::string& path);
  static uint64_t materialType(const std::string& key);
  static std::string materialTypeStr(uint64_t type);

  // The content server whose "model" and "resource" folders hold the default packages, as an
  // http or https URL. Empty (the default) means no default locations and nothing contacted.
  // Kept as the user default "BellisContentServer".
  static void setContentServer(const std::string& url);
  static std::string contentServer();

  // Must come before the first request; a later one is reported as a usage error, then kept.
  void setMaterialURL(uint64_t type, const std::string& url);
  // The URL set for the type, or its default location; nothing when there is neither.
  std::optional<std::string> getMaterialURL(uint64_t type);
  // Where the recorded package lies; empty when none is recorded.
  std::string getMaterialPath(uint64_t type);
  // The type whose URL this is, or kBellisMaterialNoType.
  uint64_t getMaterialType(const std::string& url);
  // Starts fetching the package unless it is recorded or has no URL; true when a transfer runs.
  bool requestMaterial(uint64_t type);
  // Why the last request of the type failed, as the downloader or the unpacking says it (for
  // instance "Unsupported protocol" after a redirect to ftp://); empty when it has not failed,
  // and again once a new request of it starts or it is ready.
  std::string getMaterialError(uint64_t type);
  // Registers each recorded model folder that exists with the algorithm engine, through
  // `set_model_path`(algorithm type, folder).
  void setAlgModelPath(
      const std::function<void(int alg_type, const std::string& path)>& set_model_path);

  void setDelegate(std::weak_ptr<BellisMaterialDelegate> delegate);
  std::shared_ptr<BellisMaterialDelegate> delegate();
  std::vector<std::pair<std::string, std::string>> materialDict();
  bool hasRequest();
  std::vector<std::string> downloadingUrls();

  drover::DroverCallback* getDroverCallback();

 private:
  friend class BellisMaterialDroverCallback;

  // The downloader's reports, on its threads.
  void OnFinish(const std::string& url, const std::string& target_path,
                const std::vector<std::string>& names);
  void OnProgress(const std::string& url, uint32_t downloaded, uint32_t total);
  void OnFail(const std::string& url, const std::string& message);
  // Keeps why the type failed (empty: it did not) and logs it.
  void SetError(uint64_t type, std::string error);

  BellisMaterial();
  ~BellisMaterial();
  void RemoveDownloading(const std::string& url);
  void Post(std::function<void(BellisMaterialDelegate&)> message);

  std::mutex mutex_;  // Over everything below.
  std::unique_ptr<drover::DroverCallback> drover_callback_;
  bool has_request_ = false;
  std::weak_ptr<BellisMaterialDelegate> delegate_;
  std::vector<std::pair<std::string, std::string>> material_dict_;  // Key string, URL.
  std::vector<std::string> downloading_urls_;
  std::map<uint64_t, std::string> errors_;  // Why each type's last request failed.
};

}  // namespace nexo
