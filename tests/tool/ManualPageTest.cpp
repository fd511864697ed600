// The manual page against the tool's own help: the same subcommands, and each subcommand's
// options named in its heading.

#include "tests/support/TestSupport.h"

#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace {
const std::string kTool = VAULTCLIENT_TOOL;
const std::string kManualPage = VAULTCLIENT_MANUAL_PAGE;

std::string help(const std::string& subcommand) {
    int status = 0;
    std::string out =
        vctest::run(vctest::shellQuote(kTool) + " " + subcommand + " --help", &status);
    EXPECT_EQ(status, 0) << subcommand;
    return out;
}

// The names listed under "Subcommands:" of a help text.
std::vector<std::string> subcommandsIn(const std::string& helpText) {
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

// Leaf subcommands, as "msg show", with their help texts.
void leaves(const std::string& path, std::map<std::string, std::string>& out) {
    std::string text = help(path);
    auto children = subcommandsIn(text);
    if (children.empty() && !path.empty()) out[path] = text;
    for (const auto& c : children) leaves(path.empty() ? c : path + " " + c, out);
}

// The ".SS" headings of the manual page: the leaf's name (one or two words) and the heading.
std::map<std::string, std::string> headings(const std::set<std::string>& groups) {
    std::map<std::string, std::string> out;
    std::istringstream lines(vctest::readFile(kManualPage));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(".SS \"", 0) != 0) continue;
        std::string heading = std::regex_replace(line.substr(5), std::regex(R"(\\-)"), "-");
        heading = std::regex_replace(heading, std::regex(R"(\\f[BIR])"), "");
        std::istringstream words(heading);
        std::string name;
        words >> name;
        if (groups.count(name)) {
            std::string second;
            words >> second;
            name += " " + second;
        }
        // "hex encode|decode" is one leaf whose argument is the direction.
        out[name] = heading;
    }
    return out;
}
} // namespace

TEST(ManualPage, NamesEverySubcommandAndItsOptions) {
    std::map<std::string, std::string> helpOf;
    leaves("", helpOf);
    ASSERT_GT(helpOf.size(), 10u);
    std::set<std::string> groups;
    for (const auto& [path, text] : helpOf)
        if (auto space = path.find(' '); space != std::string::npos)
            groups.insert(path.substr(0, space));

    auto page = headings(groups);
    for (const auto& [path, text] : helpOf) {
        ASSERT_TRUE(page.count(path)) << "no section for \"" << path << "\" in " << kManualPage;
        static const std::regex option("(--[a-z][a-z-]*)");
        for (std::sregex_iterator it(text.begin(), text.end(), option), end; it != end; ++it) {
            std::string name = (*it)[1];
            if (name == "--help") continue;
            EXPECT_NE(page[path].find(name), std::string::npos)
                << "\"" << path << "\" has " << name << "; its section: " << page[path];
        }
    }
    for (const auto& [name, heading] : page)
        EXPECT_TRUE(helpOf.count(name)) << "the page names \"" << name << "\", the tool has not";
}

TEST(ManualPage, DocumentsTheTopLevelOptions) {
    std::string page = std::regex_replace(vctest::readFile(kManualPage), std::regex(R"(\\-)"), "-");
    static const std::regex option("(--[a-z][a-z-]*)");
    std::string text = help("");
    for (std::sregex_iterator it(text.begin(), text.end(), option), end; it != end; ++it) {
        std::string name = (*it)[1];
        EXPECT_TRUE(std::regex_search(page, std::regex("\\n\\.BR? [^\\n]*" + name)))
            << name << " is not an entry of " << kManualPage;
    }
}
