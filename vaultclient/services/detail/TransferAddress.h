#pragma once

// Internal: what the transfer takes from an address, in one place, over libcurl's URL parser
// (curl_url), so that the requests, the messages, the saved name and the part's record all read
// an address the way libcurl sends it.

#include <string>

namespace vaultclient::detail {

// The address as messages and trace lines show it, without its secrets: the user-info, whatever
// it holds (a user and password, or a token alone), as "***@", a query as "?…":
// "scheme://user:secret@host/p?token=x" becomes "scheme://***@host/p?…". A password may be
// typed with any byte, "/", "?", "#" and "@" included, which any parser (libcurl's too) then
// cuts into host, path and query; so the hidden part reaches the last "@" after the scheme, and
// an address with an "@" further on (in its path or query) loses more than its user-info in the
// shown form, never showing part of a password. The request itself uses the address unchanged.
std::string redactUrl(const std::string& url);

// The name a download of the address saves under: its path's last segment, percent-decoded.
// "" when the address does not parse, has no such segment (it ends in "/"), or its segment is
// "." or "..", or decodes to a text holding "/" or a NUL byte.
std::string savedName(const std::string& url);

// A digest of the address as libcurl sends it, without its user-info and fragment, its query
// kept (FNV-1a, 64 bits, 16 hex digits): a part's record tells two addresses that differ in
// their query apart without keeping the query, and a change of password keeps the record.
std::string addressDigest(const std::string& url);

// The host (with its port as given) of an address, lower-case; "" when it does not parse.
std::string hostOf(const std::string& url);

// The address that a redirect's Location names, resolved against the address it answered:
// false with why when it does not parse, is not http or https, or leads from https to http.
// When the host changes, the user-info is dropped from the result (hostChanged set).
bool followLocation(const std::string& from, const std::string& location, std::string& to,
                    bool& hostChanged, std::string& why);

} // namespace vaultclient::detail
