/*
 * Keeps text properties in a map and fills it from key=value text. load reads the whole file into
 * memory and hands it to loadText, which collects the pairs in a separate list. The map changes
 * only after the last line has passed, so a malformed line leaves it as it was.
 */
#include "vaultclient/platform/PRAXIVaultProperties.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    // The file is opened in binary, so CRLF lines arrive with their '\r', which is dropped here.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

} // namespace

void PRAXIVaultProperties::init(const QORUnicodeString&, const QORUnicodeString&) {}

int32_t PRAXIVaultProperties::getProperty(const QORUnicodeString& key,
                                          QORUnicodeString& value) const {
    auto it = values_.find(key.str());
    if (it == values_.end()) return -1;
    value = QORUnicodeString(it->second);
    return 0;
}

void PRAXIVaultProperties::setProperty(const QORUnicodeString& key, const QORUnicodeString& value) {
    values_[key.str()] = value.str();
}

int32_t PRAXIVaultProperties::removeProperty(const QORUnicodeString& key) {
    return values_.erase(key.str()) ? 0 : -1;
}

int32_t PRAXIVaultProperties::load(const QORUnicodeString& path, QORUnicodeString* error) {
    std::ifstream in(path.ConvertToChar(), std::ios::in | std::ios::binary);
    if (!in) {
        if (error) *error = "cannot read properties file <" + path + ">: " + std::strerror(errno);
        return -1;
    }
    std::ostringstream text;
    // An empty file inserts nothing, which marks text as failed but not in as bad, so it loads as
    // no properties with result 0.
    text << in.rdbuf();
    if (in.bad()) {
        if (error) *error = "cannot read properties file <" + path + ">";
        return -1;
    }
    return loadText(text.str(), path, error);
}

int32_t PRAXIVaultProperties::loadText(const std::string& text, const QORUnicodeString& name,
                                       QORUnicodeString* error) {
    std::vector<std::pair<std::string, std::string>> found;
    std::size_t start = 0, lineNo = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line = trim(std::string_view(text).substr(start, end - start));
        start = end + 1;
        // Counted before blank and comment lines are skipped, so the number in an error is the
        // line's place in the text.
        ++lineNo;
        if (line.empty() || line.front() == '#' || line.front() == '!') continue;
        // The first '=' splits the line: "a = b=c" gives key "a" and value "b=c", "a=" gives an
        // empty value, and "=b" is refused.
        std::size_t eq = line.find('=');
        std::string_view key = eq == std::string_view::npos ? line : trim(line.substr(0, eq));
        if (eq == std::string_view::npos || key.empty() ||
            line.find('\0') != std::string_view::npos) {
            if (error) {
                *error = "properties file <" + name + ">, line " +
                         QORUnicodeString(std::to_string(lineNo)) +
                         (eq == std::string_view::npos ? ": expected key=value"
                                                       : ": empty or invalid key");
            }
            return -1;
        }
        found.emplace_back(std::string(key), std::string(trim(line.substr(eq + 1))));
    }
    // Pairs are stored in text order, so the last of several equal keys wins and replaces an
    // earlier value.
    for (auto& kv : found) values_[kv.first] = std::move(kv.second);
    return 0;
}
