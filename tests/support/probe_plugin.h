// The neighbours of a plugin under test. Link against nexo_core.

#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/micro_core.h"

namespace nexo::test {

// Keeps what it is given, for any thread to read.
template <typename Base>
class Recording {
 public:
  void Add(std::shared_ptr<Base> item) {
    const std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
  }

  // The items of class `T`, in order of arrival.
  template <typename T>
  std::vector<std::shared_ptr<T>> All() const {
    const std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<T>> matching;
    for (const auto& item : items_) {
      if (auto typed = std::dynamic_pointer_cast<T>(item)) matching.push_back(std::move(typed));
    }
    return matching;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Base>> items_;
};

// Stands at either end of a link: it sends what the test gives it and records what arrives.
class ProbePlugin : public avcore::PluginInterface {
 public:
  ProbePlugin(avcore::MicroCoreHandler* handler, int id,
              avcore::ThreadMode mode = avcore::ThreadMode::kOwnThread)
      : PluginInterface(handler, id, "Probe", "probe", nullptr, mode) {}

  // Sends from the plugin's own queue, hence along every link that was made before the call.
  int Send(const std::shared_ptr<avcore::PluginData>& data) {
    return Invoke(NEXO_FROM_HERE, [&] { return SendDownstream(data); });
  }

  template <typename T = avcore::PluginData>
  std::vector<std::shared_ptr<T>> Received() const {
    return data_.All<T>();
  }
  template <typename T = avcore::PluginMsg>
  std::vector<std::shared_ptr<T>> Messages() const {
    return messages_.All<T>();
  }

  int DataProcess(std::shared_ptr<avcore::PluginData> data,
                  std::shared_ptr<avcore::PluginLinkInfo>) override {
    TrackConsumption(data->type()).MarkConsumed();
    data_.Add(std::move(data));
    return avcore::kOk;
  }

  int MsgProcess(std::shared_ptr<avcore::PluginMsg> msg) override {
    messages_.Add(std::move(msg));
    return avcore::kOk;
  }

 private:
  Recording<avcore::PluginData> data_;
  Recording<avcore::PluginMsg> messages_;
};

// Takes the engine's place as the receiver of a micro core's external messages.
class EventRecorder {
 public:
  explicit EventRecorder(avcore::MicroCoreHandler& core) {
    core.RegisterExternMsgHandler([messages = messages_](const auto& msg) {
      messages->Add(msg);
      return avcore::kOk;
    });
  }

  template <typename T = avcore::PluginMsg>
  std::vector<std::shared_ptr<const T>> Messages() const {
    return messages_->All<const T>();
  }

  // The codes of all events and notifications, in order.
  std::vector<int64_t> Codes() const {
    std::vector<int64_t> codes;
    for (const auto& msg : Messages()) {
      AddCode<avcore::ExEventMsg>(*msg, codes);
      AddCode<avcore::EventNotifyReq>(*msg, codes);
      AddCode<avcore::CaptureEventNotifyReq>(*msg, codes);
    }
    return codes;
  }

  int Count(int64_t code) const { return static_cast<int>(std::ranges::count(Codes(), code)); }

 private:
  template <typename T>
  static void AddCode(const avcore::PluginMsg& msg, std::vector<int64_t>& codes) {
    if (const auto* typed = dynamic_cast<const T*>(&msg)) codes.push_back(typed->code);
  }

  const std::shared_ptr<Recording<const avcore::PluginMsg>> messages_ =
      std::make_shared<Recording<const avcore::PluginMsg>>();
};

}  // namespace nexo::test
