/*
 * Loads model bytes into one owned buffer, checks them, and keeps the sessions built from them.
 * Both creation paths fill a Content and end in createFromContent, which sets the root table only
 * after verification. Session creation funnels through createSessionWithRuntime: schedule the net,
 * build the session, try the cache, resize if the shapes are known, then register it. Tensor
 * lookups record which session a tensor came from, and resizeTensor relies on that record to mark
 * the session.
 */
#include "inference/tavro/interpreter/interpreter.h"

#include <algorithm>
#include <cstring>

#include "base/logging.h"
#include "inference/tavro/core/tensor.h"
#include "inference/tavro/core/tensor_utils.h"
#include "inference/tavro/interpreter/file_loader.h"
#include "inference/tavro/interpreter/registries.h"
#include "inference/tavro/interpreter/session.h"

namespace Tavro {
namespace {

// The model bytes, shared by the interpreter and its sessions.
using ModelBytes = AlignedStorage<uint8_t>;

}  // namespace

struct Interpreter::Content {
  std::shared_ptr<ModelBytes> modelBuffer;
  // Points into modelBuffer, so it is valid only while that buffer is held; net() tests the
  // buffer, not this pointer.
  const Net* net = nullptr;
  std::vector<std::unique_ptr<Session>> sessions;
  // Filled by the input and output lookups. Neither pointer owns anything, so entries must go when
  // their session does.
  std::map<const Tensor*, Session*> tensorMap;
  // The cache file as loaded: the first cacheKeySize bytes are the key, and the rest is the blob
  // handed to a session.
  AlignedStorage<uint8_t> cacheBuffer;
  size_t cacheKeySize = 0;
  // Empty until setCacheFile is called, which also means that no session writes a cache.
  std::string cacheFile;
  Interpreter::InputMode inputMode = Interpreter::kInputCopyConstants;
  std::mutex lock;
};

Interpreter::Interpreter(std::unique_ptr<Content> content) : mContent(std::move(content)) {}

Interpreter::~Interpreter() = default;

void Interpreter::setInputMode(InputMode mode) {
  // Session creation reads the mode under the same lock.
  std::lock_guard<std::mutex> guard(mContent->lock);
  mContent->inputMode = mode;
}

Interpreter* Interpreter::createFromFile(const char* path) {
  if (path == nullptr) {
    NEXO_LOGF(LS_ERROR, "Tavro", "NULL file for create interpreter");
    return nullptr;
  }
  auto content = std::make_unique<Content>();
  {
    FileLoader loader(path);
    if (!loader.valid()) {
      NEXO_LOGF(LS_ERROR, "Tavro", "Create interpreter failed, open %s error", path);
      return nullptr;
    }
    if (!loader.read()) {
      NEXO_LOGF(LS_ERROR, "Tavro", "Read file error");
      return nullptr;
    }
    if (loader.size() == 0) {
      NEXO_LOGF(LS_ERROR, "Tavro", "Create interpreter failed, %s is empty", path);
      return nullptr;
    }
    // The buffer is filled inside this block, so the loader is gone before the model is verified.
    // Every early return frees the partly built content through its unique_ptr.
    content->modelBuffer = std::make_shared<ModelBytes>();
    if (!loader.merge(*content->modelBuffer)) return nullptr;
  }
  return createFromContent(std::move(content));
}

Interpreter* Interpreter::createFromBuffer(const void* buffer, size_t size) {
  if (buffer == nullptr || size == 0) {
    NEXO_LOGF(LS_ERROR, "Tavro", "Buffer is null for create interpreter");
    return nullptr;
  }
  // The limit is tested before the size is narrowed to int for reset below.
  if (size >= kModelMaxBytes) {
    NEXO_LOGF(LS_ERROR, "Tavro", "Invalidate buffer to create interpreter");
    return nullptr;
  }
  auto content = std::make_unique<Content>();
  content->modelBuffer = std::make_shared<ModelBytes>();
  content->modelBuffer->reset(static_cast<int>(size));
  if (content->modelBuffer->get() == nullptr) {
    NEXO_LOGF(LS_ERROR, "Tavro", "Memory not enought!");
    return nullptr;
  }
  std::memcpy(content->modelBuffer->get(), buffer, size);
  return createFromContent(std::move(content));
}

// Takes ownership of the content, so a refused model is freed on return. On success the caller
// holds a raw pointer that must go back through destroy, the destructor being private.
Interpreter* Interpreter::createFromContent(std::unique_ptr<Content> content) {
  const ModelBytes& bytes = *content->modelBuffer;
  // Verification must come before GetNet, since the table accessors below follow offsets stored in
  // the bytes themselves.
  if (!verifyModel(bytes.get(), static_cast<size_t>(bytes.size()))) {
    NEXO_LOGF(LS_ERROR, "Tavro", "Invalidate buffer to create interpreter");
    return nullptr;
  }
  content->net = GetNet(bytes.get());
  const auto* ops = content->net->oplist();
  if (ops == nullptr) {
    NEXO_LOGF(LS_ERROR, "Tavro", "Model has no oplist");
    return nullptr;
  }
  // One operator without an output list refuses the whole model, and the log gives its index; an
  // empty list, unlike an absent one, passes.
  for (flatbuffers::uoffset_t i = 0; i < ops->size(); ++i) {
    if (ops->Get(i)->outputIndexes() == nullptr) {
      NEXO_LOGF(LS_ERROR, "Tavro", "Invalid Model, the %d op is empty", static_cast<int>(i));
      return nullptr;
    }
  }
  return new Interpreter(std::move(content));
}

void Interpreter::destroy(Interpreter* interpreter) {
  if (interpreter == nullptr) return;
  {
    // The guard's scope closes before the delete, because the mutex lives in the content being
    // deleted and must be unlocked first. Sessions go from newest to oldest while the rest of the
    // content still exists.
    std::lock_guard<std::mutex> guard(interpreter->mContent->lock);
    auto& sessions = interpreter->mContent->sessions;
    while (!sessions.empty()) sessions.pop_back();
    interpreter->mContent->tensorMap.clear();
  }
  delete interpreter;
}

const Net* Interpreter::net() const {
  return mContent->modelBuffer != nullptr ? mContent->net : nullptr;
}

// The path is kept even if loading fails, so a first run with no cache file logs an error here and
// the next session created can still write one.
void Interpreter::setCacheFile(const char* path, size_t keySize) {
  if (path == nullptr || mContent->modelBuffer == nullptr) {
    NEXO_LOGF(LS_ERROR, "Tavro", "Empty cacheFile or the interpreter invalid");
    return;
  }
  mContent->cacheFile = path;
  // Clamped because writeCacheFile takes the key from the start of the model: with keySize 128 and
  // a model of 100 bytes, the key is 100 bytes.
  mContent->cacheKeySize = std::min(keySize, static_cast<size_t>(mContent->modelBuffer->size()));
  FileLoader loader(mContent->cacheFile.c_str());
  if (!loader.valid() || !loader.read() || loader.size() == 0) {
    NEXO_LOGF(LS_ERROR, "Tavro", "Load Cache file error.");
    return;
  }
  if (!loader.merge(mContent->cacheBuffer))
    NEXO_LOGF(LS_ERROR, "Tavro", "Alloc memory for Cache error.");
}

Session* Interpreter::createSession(const ScheduleConfig& config) {
  return createSessionFromConfigs({config});
}

Session* Interpreter::createSessionFromConfigs(const std::vector<ScheduleConfig>& configs) {
  const RuntimeSet runtimes = createRuntime(configs);
  if (runtimes.runtimes.empty() || runtimes.defaultRuntime == nullptr) {
    NEXO_LOGF(LS_ERROR, "Tavro", "Runtime not valid for create session");
    return nullptr;
  }
  return createSessionWithRuntime(configs, runtimes);
}

// Makes one runtime per forward type. When several configs resolve to the same type, the first one
// that yields a runtime decides its settings; a type that fails is logged and left out.
RuntimeSet Interpreter::createRuntime(const std::vector<ScheduleConfig>& configs) {
  RuntimeSet set;
  for (const ScheduleConfig& config : configs) {
    const BackendInfo info = Schedule::backendInfo(config);
    if (set.runtimes.count(info.forwardType) != 0) continue;
    std::shared_ptr<Runtime> runtime = RuntimeFactory::create(info);
    if (runtime == nullptr) {
      NEXO_LOGF(LS_ERROR, "Tavro", "Can't create Runtime: %s",
                EnumNameForwardType(static_cast<ForwardType>(info.forwardType)));
      continue;
    }
    set.runtimes.emplace(info.forwardType, std::move(runtime));
  }
  const auto cpu = set.runtimes.find(ForwardType_CPU);
  if (cpu != set.runtimes.end()) {
    set.defaultRuntime = cpu->second;
  } else {
    // This single-threaded CPU fallback becomes the default only and is not added to the map. If
    // every config failed, the map stays empty and session creation is refused even though a
    // default exists.
    BackendInfo info;
    info.forwardType = ForwardType_CPU;
    info.threadCount = 1;
    set.defaultRuntime = RuntimeFactory::create(info);
  }
  return set;
}

Session* Interpreter::createSessionWithRuntime(const std::vector<ScheduleConfig>& configs,
                                               const RuntimeSet& runtimes) {
  Content& content = *mContent;
  if (content.modelBuffer == nullptr) {
    NEXO_LOGF(LS_ERROR, "Tavro", "The model buffer has been released. Can't create session");
    return nullptr;
  }
  if (runtimes.runtimes.empty() || runtimes.defaultRuntime == nullptr) {
    NEXO_LOGF(LS_ERROR, "Tavro", "Runtime not valid for create session");
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(content.lock);
  Schedule::ScheduleResult result;
  if (!Schedule::schedule(result, content.net, configs, runtimes, false,
                          content.inputMode == kInputReferenceModel)) {
    return nullptr;
  }
  // Copied out first, because result is moved into the session on the next statement.
  const bool shapesKnown = result.inputShapesKnown;
  auto session = std::make_unique<Session>(std::move(result), runtimes,
                                           std::shared_ptr<const void>(content.modelBuffer));
  if (!session->valid()) {
    NEXO_LOGF(LS_ERROR, "Tavro", "Invalide Session!!");
    return nullptr;
  }
  bool cacheLoaded = false;
  if (content.cacheBuffer.get() != nullptr) {
    const size_t total = static_cast<size_t>(content.cacheBuffer.size());
    const size_t key = content.cacheKeySize;
    // Skips the key: a file of 1000 bytes with a key of 128 gives a blob of 872 bytes. A file no
    // longer than its key gives a null blob of size 0.
    const uint8_t* blob = total > key ? content.cacheBuffer.get() + key : nullptr;
    cacheLoaded = session->loadCache(blob, total > key ? total - key : 0);
    if (!cacheLoaded) {
      // Replaces the refused blob with an empty one; cacheLoaded stays false, so the file is
      // rewritten below.
      session->loadCache(nullptr, 0);
      NEXO_LOGF(LS_WARNING, "Tavro", "Cache invalid, will be reset");
    }
  }
  // With unknown input shapes nothing is resized here, and the caller has to set extents and call
  // resizeSession.
  if (shapesKnown) session->resize(content.net->usage() == kStaticNetUsage);
  if (!cacheLoaded && !content.cacheFile.empty()) {
    const auto [blob, size] = session->getCache();
    if (blob != nullptr && size != 0) {
      NEXO_LOGF(LS_INFO, "Tavro", "Write cache to %s, size = %zu", content.cacheFile.c_str(), size);
      writeCacheFile(blob, size);
    }
  }
  // The blob passed earlier points into cacheBuffer, which releaseModel frees, so the session is
  // given null in its place.
  session->loadCache(nullptr, 0);
  // Taken before the move empties the unique_ptr. The address stays good when the vector grows,
  // until releaseSession or destroy.
  Session* handle = session.get();
  content.sessions.push_back(std::move(session));
  return handle;
}

// Expects the model bytes to be present, as the key is read from them; its caller has checked
// that.
void Interpreter::writeCacheFile(const void* blob, size_t size) const {
  FileLoader loader(mContent->cacheFile.c_str());
  if (!loader.write(mContent->modelBuffer->get(), mContent->cacheKeySize, blob, size)) {
    NEXO_LOGF(LS_ERROR, "Tavro", "Write Cache File error!");
  }
}

bool Interpreter::releaseSession(Session* session) {
  Content& content = *mContent;
  std::lock_guard<std::mutex> guard(content.lock);
  for (auto it = content.sessions.begin(); it != content.sessions.end(); ++it) {
    // Entries for the session are dropped before it is destroyed, so resizeTensor cannot reach it
    // through an old tensor pointer. The handle is only compared, not dereferenced.
    std::erase_if(content.tensorMap, [&](const auto& entry) { return entry.second == session; });
    if (it->get() == session) {
      content.sessions.erase(it);
      return true;
    }
  }
  return false;
}

// The session must not be null; unlike the lookups below, this does not test for it.
ErrorCode Interpreter::runSession(Session* session) const { return session->run(); }

Tensor* Interpreter::getSessionInput(const Session* session, const char* name) {
  if (session == nullptr) return nullptr;
  std::lock_guard<std::mutex> guard(mContent->lock);
  Tensor* tensor = session->getInput(name);
  // Ties the tensor to its session for resizeTensor. Looking it up again changes nothing, as
  // emplace keeps an existing entry. The cast is needed because marking a session for resizing
  // modifies it.
  mContent->tensorMap.emplace(tensor, const_cast<Session*>(session));
  return tensor;
}

Tensor* Interpreter::getSessionOutput(const Session* session, const char* name) {
  if (session == nullptr) return nullptr;
  std::lock_guard<std::mutex> guard(mContent->lock);
  Tensor* tensor = session->getOutput(name);
  mContent->tensorMap.emplace(tensor, const_cast<Session*>(session));
  return tensor;
}

void Interpreter::resizeTensor(Tensor* tensor, const std::vector<int>& extents) {
  std::lock_guard<std::mutex> guard(mContent->lock);
  // Too many extents are ignored without a log line, leaving the tensor as it was.
  if (extents.size() > static_cast<size_t>(kMaxTensorDimensions)) return;
  bool same = tensor->dimensions() == static_cast<int>(extents.size());
  // Runs only when the dimension counts match, which keeps the index within extents. Going from
  // {1, 3, 224, 224} to {1, 3, 256, 256} stops at index 2.
  for (int i = 0; same && i < tensor->dimensions(); ++i) same = tensor->length(i) == extents[i];
  if (same) return;
  tensor->buffer.dimensionCount = static_cast<int>(extents.size());
  for (size_t i = 0; i < extents.size(); ++i) tensor->setLength(static_cast<int>(i), extents[i]);
  // Only tensors obtained through the two lookups are found here; for another tensor the extents
  // change but no session is marked. Marking does not resize: that waits for resizeSession.
  const auto found = mContent->tensorMap.find(tensor);
  if (found != mContent->tensorMap.end() && found->second != nullptr)
    found->second->setNeedResize();
}

// Takes no lock itself, since the overload it calls locks a mutex that is not recursive.
void Interpreter::resizeTensor(Tensor* tensor, int batch, int channel, int height, int width) {
  // For batch 1, channel 3, height 224 and width 320, NHWC gives {1, 224, 320, 3}; every other
  // format, packed ones included, gives {1, 3, 224, 320}.
  if (TensorUtils::getDescription(tensor)->format == DataFormat_NHWC) {
    resizeTensor(tensor, std::vector<int>{batch, height, width, channel});
  } else {
    resizeTensor(tensor, std::vector<int>{batch, channel, height, width});
  }
}

void Interpreter::resizeSession(Session* session) {
  std::lock_guard<std::mutex> guard(mContent->lock);
  if (mContent->modelBuffer == nullptr) {
    NEXO_LOGF(LS_ERROR, "Tavro", "The model buffer has been released. Can't resize session");
    return;
  }
  session->resize(false);
}

void Interpreter::releaseModel() {
  std::lock_guard<std::mutex> guard(mContent->lock);
  // The buffer test comes first so that a second call does not read the net through freed bytes.
  if (mContent->modelBuffer != nullptr && mContent->net->usage() != kStaticNetUsage) {
    mContent->modelBuffer.reset();
  }
  // Done for a static net too, so sessions created later skip loading from the cache.
  mContent->cacheBuffer.release();
}

}  // namespace Tavro
