#pragma once

// Reading the tool's help texts.

#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace vctest {

// The names listed under "Subcommands:" of a help text.
inline std::vector<std::string> subcommandsIn(const std::string& helpText) {
    std::vector<std::string> names;
    std::size_t at = helpText.find("\nSubcommands:\n");
    if (at == std::string::npos) return names;
    static const std::regex entry("^  ([a-z]+) ");
    std::istringstream lines(helpText.substr(at + 14));
    for (std::string line; std::getline(lines, line) && !line.empty();) {
        std::smatch m;
        if (std::regex_search(line, m, entry)) names.push_back(m[1]);
    }
    return names;
}

} // namespace vctest
