#pragma once

// Internal: an address as it may be shown, with the password of its user-info part hidden.

#include <string>

namespace vaultclient::detail {

// "scheme://user:secret@host/path" becomes "scheme://user:***@host/path"; anything else is
// returned as it is.
inline std::string redactUrlPassword(const std::string& url) {
    std::size_t scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    std::size_t start = scheme + 3;
    std::size_t end = url.find_first_of("/?#", start);
    if (end == std::string::npos) end = url.size();
    std::size_t at = url.rfind('@', end - 1);
    if (at == std::string::npos || at < start || end == start) return url;
    std::size_t colon = url.find(':', start);
    if (colon == std::string::npos || colon > at) return url;
    return url.substr(0, colon + 1) + "***" + url.substr(at);
}

} // namespace vaultclient::detail
