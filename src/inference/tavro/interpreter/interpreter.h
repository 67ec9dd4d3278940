#pragma once

// The engine's entry point: one loaded model, checked once when loaded, and the sessions that
// run it. A caller creates an interpreter from a file or buffer, creates a session, looks up its
// input and output tensors, optionally resizes, then repeatedly fills the input, runs and reads
// the output.
//
// Threads: one lock per interpreter guards session creation, release, lookups and resizing;
// runSession takes no lock, so running a session while another thread resizes or releases it,
// or destroys the interpreter, is the caller's to prevent. Sessions share ownership of the model
// bytes, so releaseModel never pulls tables from under a session.
//
// Why a model, a cache or a session is refused goes to the library's log (tag "Tavro"), where the
// application's log settings decide whether it is shown: a damaged download is refused quietly.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "inference/tavro/core/aligned_memory.h"
#include "inference/tavro/interpreter/schedule.h"

namespace Tavro {

class Session;
class Tensor;

class Interpreter {
 public:
  // Null, after a log line, for a file that cannot be read or a model that fails the checks.
  static Interpreter* createFromFile(const char* path);
  // Copies the bytes; the caller keeps its buffer.
  static Interpreter* createFromBuffer(const void* buffer, size_t size);
  // Destroys the interpreter, its sessions and its buffers.
  static void destroy(Interpreter* interpreter);

  // How new sessions take the model's constants: copied into memory of their own, or read in
  // place from the model bytes, which the sessions share.
  enum InputMode : int32_t { kInputCopyConstants = 0, kInputReferenceModel = 3 };
  // Applies to sessions created afterwards.
  void setInputMode(InputMode mode);

  // Remembers the cache file and loads it; meant for before the first session.
  void setCacheFile(const char* path, size_t keySize = 128);

  Session* createSession(const ScheduleConfig& config);
  Session* createSessionFromConfigs(const std::vector<ScheduleConfig>& configs);
  static RuntimeSet createRuntime(const std::vector<ScheduleConfig>& configs);
  Session* createSessionWithRuntime(const std::vector<ScheduleConfig>& configs,
                                    const RuntimeSet& runtimes);
  // False when the session is not one of this interpreter's.
  bool releaseSession(Session* session);

  ErrorCode runSession(Session* session) const;
  Tensor* getSessionInput(const Session* session, const char* name);
  Tensor* getSessionOutput(const Session* session, const char* name);

  // New extents; the owning session is marked for resizing unless they are the same.
  void resizeTensor(Tensor* tensor, const std::vector<int>& extents);
  void resizeTensor(Tensor* tensor, int batch, int channel, int height, int width);
  void resizeSession(Session* session);

  // Frees the interpreter's model bytes (kept for a static net) and the cache buffer. Sessions
  // already made keep running; new sessions and resizes fail.
  void releaseModel();

  // The root table, or null after releaseModel.
  const Net* net() const;

 private:
  struct Content;
  explicit Interpreter(std::unique_ptr<Content> content);
  ~Interpreter();
  static Interpreter* createFromContent(std::unique_ptr<Content> content);
  void writeCacheFile(const void* blob, size_t size) const;

  std::unique_ptr<Content> mContent;
};

}  // namespace Tavro
