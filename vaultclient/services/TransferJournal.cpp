/*
 * Turns a Journal into text and back. encodeJournal writes eight lines, the last a checksum over
 * the seven before it; decodeJournal splits the text and lets the header choose between this form
 * and the two earlier ones in decodeOlder. A value may not hold a control character, since the
 * line break is what separates fields. When decoding fails the Journal may be half filled, so its
 * content counts only after true.
 */
#include "vaultclient/services/detail/TransferJournal.h"

#include "vaultclient/services/PRAXVaultServices.h"

#include <cstdint>
#include <cstdlib>

namespace vaultclient::detail {

namespace {

const char kHeader[] = "vaultclient-download-state 4";
const char kOlderHeader[] = "vaultclient-download-state 3";  // ranges, no check line
const char kOldestHeader[] = "vaultclient-download-state 2"; // no ranges: the whole length
constexpr uint64_t kLargest = INT64_MAX;                     // what a file can hold

// At most 19 digits stay below 2^64, so strtoull cannot overflow before the comparison with
// kLargest. Leading zeros are refused: "0" passes, "07" does not.
bool number(const std::string& text, uint64_t& value) {
    if (text.empty() || text.size() > 19 || (text.size() > 1 && text[0] == '0') ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = std::strtoull(text.c_str(), nullptr, 10);
    return value <= kLargest;
}

// A value of one line: no control character.
bool plain(const std::string& text) {
    // The bytes are taken as unsigned so that those from 0x80 up, as in UTF-8 text, pass instead
    // of comparing as negative.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

// "A-B C-D ...": ranges in order, apart, none empty, within size.
bool parseRanges(const std::string& text, uint64_t size,
                 std::vector<std::pair<uint64_t, uint64_t>>& ranges) {
    ranges.clear();
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        std::string item = text.substr(at, end - at);
        std::size_t dash = item.find('-');
        uint64_t a = 0, b = 0;
        // Ends are exclusive, so b may equal size. "0-10 20-30" is taken, but "0-10 10-20" is
        // refused: ranges that touch should have been written as one, as Pieces::held does.
        if (dash == std::string::npos || !number(item.substr(0, dash), a) ||
            !number(item.substr(dash + 1), b) || a >= b || b > size ||
            (!ranges.empty() && a <= ranges.back().second))
            return false;
        ranges.emplace_back(a, b);
        at = end + 1;
        // Without this the loop would simply end here and accept the blank.
        if (end + 1 == text.size()) return false; // a trailing blank
    }
    return true;
}

std::string checkOf(const std::string& text) {
    uint32_t state = PRAXVaultServices::CksumUpdate(0, text.data(), text.size());
    return std::to_string(PRAXVaultServices::CksumFinish(state, text.size()));
}

bool field(const std::string& line, const char* name, std::string& value) {
    std::string prefix = std::string(name) + " ";
    // The bare name counts as an empty value, because encodeJournal writes just "ranges" when
    // there are none.
    if (line.rfind(prefix, 0) != 0 && line != name) return false;
    value = line.size() > prefix.size() ? line.substr(prefix.size()) : "";
    return plain(value);
}

bool digestLike(const std::string& text) {
    return text.size() == 16 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The lines of text, each ended by '\n'; false for a text that does not end with one.
bool linesOf(const std::string& text, std::vector<std::string>& lines) {
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        // Eight lines is the longest form, so a ninth ends the reading. An empty text fails at the
        // end, which lets decodeJournal read lines[0] unchecked.
        if (end == std::string::npos || lines.size() == 8) return false;
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return !lines.empty();
}

// An earlier form: its header, url, digest, size and one validator (a tag or a date).
bool decodeOlder(const std::vector<std::string>& lines, Journal& j) {
    bool oldest = lines.size() == 5 && lines[0] == kOldestHeader;
    bool older = lines.size() == 6 && lines[0] == kOlderHeader;
    std::string size, validator, ranges;
    if ((!oldest && !older) || !field(lines[1], "url", j.url) ||
        !field(lines[2], "digest", j.digest) || !field(lines[3], "size", size) ||
        !field(lines[4], "validator", validator) || !number(size, j.size) || j.url.empty() ||
        !digestLike(j.digest) || (older && !field(lines[5], "ranges", ranges)))
        return false;
    // An entity tag starts with a quote or, when weak, with W/; any other validator is kept as a
    // date. An empty one leaves both fields empty.
    bool tag = !validator.empty() && (validator[0] == '"' || validator.rfind("W/", 0) == 0);
    j.etag = tag ? validator : "";
    j.lastModified = tag ? "" : validator;
    // The ranges line of the older form has to be present, but its content is not taken over;
    // prefixOnly marks a journal that came from an earlier form.
    j.ranges.clear();
    j.prefixOnly = true;
    return true;
}

} // namespace

bool encodeJournal(const Journal& j, std::string& text) {
    // A line break inside a value would start a line of its own and shift the fields after it. On
    // refusal text is left as it was.
    if (!plain(j.url) || !plain(j.etag) || !plain(j.lastModified) || !plain(j.digest)) return false;
    text = std::string(kHeader) + "\nurl " + j.url + "\ndigest " + j.digest + "\nsize " +
           std::to_string(j.size) + "\netag " + j.etag + "\nmodified " + j.lastModified +
           "\nranges";
    for (const auto& [first, end] : j.ranges)
        text += " " + std::to_string(first) + "-" + std::to_string(end);
    text += "\n";
    // The checksum covers everything so far, including the line break after the ranges, but not
    // its own line.
    text += "check " + checkOf(text) + "\n";
    return true;
}

bool decodeJournal(const std::string& text, Journal& j) {
    std::vector<std::string> lines;
    if (!linesOf(text, lines)) return false;
    if (lines[0] != kHeader) return decodeOlder(lines, j);
    std::string size, ranges, check;
    if (lines.size() != 8 || !field(lines[1], "url", j.url) ||
        !field(lines[2], "digest", j.digest) || !field(lines[3], "size", size) ||
        !field(lines[4], "etag", j.etag) || !field(lines[5], "modified", j.lastModified) ||
        !field(lines[6], "ranges", ranges) || !field(lines[7], "check", check))
        return false;
    // Takes the last line and its line break off the end, leaving the bytes encodeJournal summed:
    // for "check 123" that is 9 + 1 = 10 bytes.
    const std::size_t body = text.size() - lines[7].size() - 1;
    if (check != checkOf(text.substr(0, body))) return false;
    j.prefixOnly = false;
    // The order matters: parseRanges needs j.size, which number() sets just before it.
    return !j.url.empty() && digestLike(j.digest) && number(size, j.size) &&
           parseRanges(ranges, j.size, j.ranges);
}

} // namespace vaultclient::detail
