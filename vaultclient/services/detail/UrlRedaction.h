#pragma once

// Internal: an address as it may be shown, with the password of its user-info part hidden.

#include <string>

namespace vaultclient::detail {

// "scheme://user:secret@host/path" becomes "scheme://user:***@host/path"; an address without a
// password is returned as it is. A password may hold any byte, "/", "?", "#" and "@" included,
// so everything from the first ":" after the scheme (or from the start, without one) up to the
// last "@" is hidden. An address with a port and an "@" further on loses more than the password
// in its shown form; it never shows part of one.
inline std::string redactUrlPassword(const std::string& url) {
    std::size_t scheme = url.find("://");
    std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    std::size_t at = url.rfind('@');
    if (at == std::string::npos || at < start) return url;
    std::size_t colon = url.find(':', start);
    if (colon == std::string::npos || colon > at) return url;
    return url.substr(0, colon + 1) + "***" + url.substr(at);
}

} // namespace vaultclient::detail
