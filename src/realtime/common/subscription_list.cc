/*
 * One locked map holds the push state by label. The publish list decides which labels exist, a
 * notification sets every entry at once, and a key-frame request switches a single one on until a
 * notification leaves it out.
 */
#include "realtime/common/subscription_list.h"

#include <algorithm>
#include <utility>

#include "base/time_utils.h"
#include "realtime/common/rqse_log.h"

namespace rtqos {
namespace {

// How long a stream goes on after its last subscriber has left.
constexpr int64_t kLingerMs = 500;

}  // namespace

void SkeinSubscriptionList::OnPublishUpdate(std::span<const PublishedStream> streams) {
  const std::lock_guard lock(lock_);
  // A stream that stays in the list keeps its entry, so a repeated publish list does not interrupt
  // it.
  std::erase_if(entries_, [&](const auto& entry) {
    return std::ranges::find(streams, entry.first, &PublishedStream::label) == streams.end();
  });
  std::string text;
  for (const PublishedStream& stream : streams) {
    // The lookup for the log text is also the one place that inserts an entry.
    if (stream.push_by_sub) text += stream.label + (entries_[stream.label].pushing ? ":1 " : ":0 ");
  }
  RQSE_LOG(LS_INFO) << "SkeinSubscriptionList::OnPublishUpdate, " << text;
}

bool SkeinSubscriptionList::OnSubscriptionNotify(std::span<const std::string> labels) {
  const std::lock_guard lock(lock_);
  bool changed = false;
  std::string text;
  for (auto& [label, entry] : entries_) {
    const bool found = std::ranges::find(labels, label) != labels.end();
    // The time is set on a change only, so repeated notifications cannot prolong the linger:
    // stopped at 10,000, a stream counts as pushed up to 10,499.
    if (std::exchange(entry.pushing, found) != found) {
      entry.changed_at_ms = rtc::NowMillis();
      changed = true;
    }
    entry.not_subscribed = !found;
    text += label + (found ? ":1  " : ":0  ");
  }
  if (changed) RQSE_LOG(LS_INFO) << "noti push_by_sub chg: " << text;
  return changed;
}

bool SkeinSubscriptionList::StartPushByFir(std::string_view label) {
  const std::lock_guard lock(lock_);
  const auto it = entries_.find(label);
  if (it == entries_.end()) return false;
  const bool started = !std::exchange(it->second.pushing, true);
  it->second.not_subscribed = false;
  if (started) RQSE_LOG(LS_ERROR) << "skein push_by_sub: start pushing by fir " << label;
  RQSE_LOG(LS_INFO) << "fir push_by_sub: " << label;
  return started;
}

bool SkeinSubscriptionList::IsPushedOrRecentlyStopped(std::string_view label) const {
  const std::lock_guard lock(lock_);
  const auto it = entries_.find(label);
  return it != entries_.end() &&
         (it->second.pushing || rtc::NowMillis() < it->second.changed_at_ms + kLingerMs);
}

bool SkeinSubscriptionList::IsUnsubscribed(std::string_view label) const {
  const std::lock_guard lock(lock_);
  const auto it = entries_.find(label);
  // A listed stream that no notification has covered yet gives false here, although it is not
  // being pushed either.
  return it == entries_.end() || it->second.not_subscribed;
}

}  // namespace rtqos
