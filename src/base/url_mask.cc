#include "base/url_mask.h"

#include "base/string_format.h"

namespace rtc {

std::string MaskPushUrl(std::string_view url) {
  constexpr std::string_view kSchemeEnd = "://";
  const size_t scheme_end = url.find(kSchemeEnd);
  if (scheme_end == url.npos) return url.empty() ? std::string() : std::string(kMaskedText);

  std::string masked(url.substr(0, scheme_end + kSchemeEnd.size()));
  const std::string_view rest = url.substr(masked.size());
  // A query or a list of options may hold any character, slashes included.
  const std::string_view location = rest.substr(0, rest.find_first_of("?# "));

  std::string_view host = location.substr(0, location.find('/'));
  const std::string_view path = location.substr(host.size());
  if (const size_t at = host.rfind('@'); at != host.npos) {
    masked += kMaskedText;
    host.remove_prefix(at);
  }
  masked += host;
  if (host.data() + host.size() == rest.data() + rest.size()) return ShownText(masked);

  // A path of one segment has no application: that segment may be the key.
  const size_t application_end = path.find('/', 1);
  masked += application_end == path.npos ? "/" : path.substr(0, application_end + 1);
  return ShownText(masked += kMaskedText);
}

}  // namespace rtc
