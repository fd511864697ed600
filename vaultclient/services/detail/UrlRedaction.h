#pragma once

// Internal: an address as it may be shown in messages and trace lines, without its secrets.

#include <string>

namespace vaultclient::detail {

// The user-info part, whatever it holds (a user and password, or a token alone), is shown as
// "***@", and a query string as "?…": "scheme://user:secret@host/p?token=x" becomes
// "scheme://***@host/p?…". A password may hold any byte, "/", "?", "#" and "@" included, so the
// hidden user-info reaches the last "@" after the scheme; an address with an "@" further on
// (in its path or query) loses more than its user-info in the shown form, and never shows part
// of one. The request itself uses the address unchanged.
inline std::string redactUrl(const std::string& url) {
    std::size_t scheme = url.find("://");
    std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    std::string shown = url.substr(0, start), rest = url.substr(start);
    std::size_t at = rest.rfind('@');
    if (at != std::string::npos) {
        shown += "***@";
        rest.erase(0, at + 1);
    }
    std::size_t query = rest.find('?');
    if (query != std::string::npos) rest.replace(query, std::string::npos, "?\u2026");
    return shown + rest;
}

} // namespace vaultclient::detail
