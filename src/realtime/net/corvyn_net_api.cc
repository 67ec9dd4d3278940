/*
 * Puts one engine behind the public calls and keeps it alive while they use it. The operations
 * pass through WithEngine(), which holds `mutex_` until the operation returns, so they run one
 * after another. Create() and Destory() also take `engine_mutex_`, just for the moment in which
 * the pointer changes, so the count of thrown-out frames can be read during a long call.
 */
#include "realtime/net/corvyn_net_api.h"

#include <utility>

#include "realtime/net/engine/netsdk_engine.h"

namespace zorvnet {

void ZorvNet::SetLogCallback(void* user_data, LogCallback callback, LogLevel min_level) {
  NetsdkLogSettings::Instance().SetLogParam(user_data, callback, min_level, false);
}

ZorvNet::ZorvNet() = default;
// Defined where NetsdkEngine is complete, which the unique_ptr needs to delete it.
ZorvNet::~ZorvNet() = default;

template <typename Operation>
int ZorvNet::WithEngine(const char* name, Operation operation) {
  // Not recursive: an operation must not call a method of this class that locks `mutex_` again.
  const std::lock_guard lock(mutex_);
  if (engine_) return operation();
  NETSDK_LOG(kError, "check fail, %s without an engine", name);
  return -1;
}

int ZorvNet::Create(const ZorvNetConfig& config) {
  const std::lock_guard lock(mutex_);
  // The engine's constructor dereferences the callback, so null has to be refused first.
  if (engine_ || config.callback == nullptr) {
    NETSDK_LOG(kError, "check fail, %s", engine_ ? "an engine exists" : "no callback");
    return -1;
  }
  auto engine = std::make_unique<NetsdkEngine>(config);
  thrown_out_by_ended_engine_ = 0;
  {
    const std::lock_guard engine_lock(engine_mutex_);
    engine_ = std::move(engine);
  }
  engine_->Start();
  return 0;
}

int ZorvNet::Destory() {
  return WithEngine(__func__, [&] {
    std::unique_ptr<NetsdkEngine> ended;
    {
      // From here VideoFramesThrownOut() finds no engine and answers 0, instead of reading one
      // that is being destroyed.
      const std::lock_guard engine_lock(engine_mutex_);
      ended = std::move(engine_);
    }
    ended->Stop();
    thrown_out_by_ended_engine_ = ended->VideoFramesThrownOut();
    ended.reset();
    return 0;
  });
}

void ZorvNet::Reset() {
  WithEngine(__func__, [&] {
    engine_->Reset();
    return 0;
  });
}

int ZorvNet::Publish(const StreamParam& param, const std::string& invocation) {
  return WithEngine(__func__, [&] { return engine_->Publish(param, invocation); });
}

int ZorvNet::UnPublish(int stream_id, const std::string& invocation) {
  return WithEngine(__func__, [&] { return engine_->UnPublish(stream_id, invocation); });
}

int ZorvNet::WriteFrame(int stream_id, const std::string& track_label, PacketRef packet) {
  return WithEngine(__func__,
                    [&] { return engine_->WriteFrame(stream_id, track_label, std::move(packet)); });
}

int ZorvNet::SetUserConfig(const UserConfig& config) {
  return WithEngine(__func__, [&] { return engine_->SetUserConfig(config); });
}

// Asked for the status, from any thread: it logs nothing, and it does not wait for a call that
// holds the engine, such as a reset, but answers 0.
int64_t ZorvNet::MillisWithoutFeedback() const {
  const std::unique_lock lock(mutex_, std::try_to_lock);
  return lock.owns_lock() && engine_ ? engine_->MillisWithoutFeedback() : 0;
}

int64_t ZorvNet::VideoFramesThrownOut() const {
  const std::lock_guard lock(engine_mutex_);
  return engine_ ? engine_->VideoFramesThrownOut() : 0;
}

}  // namespace zorvnet
