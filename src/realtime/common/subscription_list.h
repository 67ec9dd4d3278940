#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

namespace rtqos {

// The server wants some streams only while somebody subscribes to them. This records, by track
// label, which of those are being pushed. Any thread.
class SkeinSubscriptionList {
 public:
  struct PublishedStream {
    std::string label;
    bool push_by_sub = false;
  };

  // Takes the whole publish list. A stream that is new to it starts out not pushed.
  void OnPublishUpdate(std::span<const PublishedStream> streams);
  // Takes every subscribed label. Returns whether any stream started or stopped.
  bool OnSubscriptionNotify(std::span<const std::string> labels);
  // A key-frame request shows that somebody is watching. Returns whether that started the stream.
  bool StartPushByFir(std::string_view label);

  bool IsPushedOrRecentlyStopped(std::string_view label) const;
  // Also true of a label that is not listed.
  bool IsUnsubscribed(std::string_view label) const;

 private:
  struct SkeinSubscriptionEntry {
    bool pushing = false;
    int64_t changed_at_ms = 0;    // When a notification last changed `pushing`.
    bool not_subscribed = false;  // The last notification left the stream out.
  };

  mutable std::mutex lock_;
  std::map<std::string, SkeinSubscriptionEntry, std::less<>> entries_;
};

}  // namespace rtqos
