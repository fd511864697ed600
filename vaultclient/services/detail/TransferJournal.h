#pragma once

// Internal: the journal of a download, TARGET.part.state, as text: what the part's bytes are
// (the address, the content's length and validators) and which of its ranges are written and
// synced. The text ends with a check line (the cksum of the lines before it), so that a record
// damaged or edited by hand is refused, never trusted.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vaultclient::detail {

struct Journal {
    std::string url;    // as shown: without user-info or query (the request keeps them)
    std::string digest; // of the address without its user-info, query included (16 hex digits)
    uint64_t size = 0;  // the content's length
    std::string etag, lastModified; // the first answer's validators ("" when it gave none)
    // The ranges [first, end) that the part holds, in order, apart, none empty.
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    // A record of an earlier form, which names no ranges of its own: what it vouches for is the
    // prefix that the part's length covers, when the part has no hole (the reader checks).
    bool prefixOnly = false;
};

// The record's text (the current form, with its check line). False when a field cannot be
// written (a line break in the address or a validator).
bool encodeJournal(const Journal& journal, std::string& text);
// Reads a record: the current form with every field and the check line verified, or an earlier
// form (prefixOnly). False for anything else.
bool decodeJournal(const std::string& text, Journal& journal);

} // namespace vaultclient::detail
