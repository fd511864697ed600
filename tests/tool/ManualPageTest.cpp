// The manual page (made from the tool's help when the tool is built) against the tool's own
// help: a section for every subcommand with its summary and options, and no other.

#include "tests/support/TestSupport.h"
#include "tests/tool/HelpText.h"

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

using vctest::subcommandsIn;

// Leaf subcommands, as "msg show", with their help texts.
void leaves(const std::string& path, std::map<std::string, std::string>& out) {
    std::string text = help(path);
    auto children = subcommandsIn(text);
    if (children.empty() && !path.empty()) out[path] = text;
    for (const auto& c : children) {
        if (path.empty()) {
            leaves(c, out);
            continue;
        }
        std::string child = path;
        child += ' ';
        child += c;
        leaves(child, out);
    }
}

// The page's text with roff's escapes for dashes and backslashes undone.
std::string plainPage() {
    std::string page = std::regex_replace(vctest::readFile(kManualPage), std::regex(R"(\\-)"), "-");
    return std::regex_replace(page, std::regex(R"(\\e)"), "\\");
}

// The ".SS" sections of the manual page: the leaf's name (one word, or two for a group) and the
// section's text up to the next heading.
std::map<std::string, std::string> sections(const std::set<std::string>& groups) {
    std::map<std::string, std::string> out;
    std::istringstream lines(plainPage());
    std::string* current = nullptr;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(".SH", 0) == 0) current = nullptr;
        if (line.rfind(".SS \"", 0) != 0) {
            if (current) *current += line + "\n";
            continue;
        }
        std::istringstream words(line.substr(5, line.size() - 6));
        std::string name;
        words >> name;
        if (groups.count(name)) {
            std::string second;
            words >> second;
            name += " " + second;
        }
        current = &out[name];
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

    auto page = sections(groups);
    for (const auto& [path, text] : helpOf) {
        ASSERT_TRUE(page.count(path)) << "no section for \"" << path << "\" in " << kManualPage;
        EXPECT_NE(page[path].find(text.substr(0, text.find('\n'))), std::string::npos)
            << "the section of \"" << path << "\" lacks its summary";
        static const std::regex option("(--[a-z][a-z-]*)");
        for (std::sregex_iterator it(text.begin(), text.end(), option), end; it != end; ++it) {
            std::string name = (*it)[1];
            if (name == "--help") continue;
            EXPECT_NE(page[path].find(name), std::string::npos)
                << "\"" << path << "\" has " << name << "; its section: " << page[path];
        }
    }
    for (const auto& [name, section] : page)
        EXPECT_TRUE(helpOf.count(name)) << "the page names \"" << name << "\", the tool has not";
}

TEST(ManualPage, DocumentsTheTopLevelOptions) {
    std::string page = plainPage();
    static const std::regex option("(--[a-z][a-z-]*)");
    std::string text = help("");
    for (std::sregex_iterator it(text.begin(), text.end(), option), end; it != end; ++it) {
        std::string name = (*it)[1];
        EXPECT_TRUE(std::regex_search(page, std::regex("\\n\\.BR? [^\\n]*" + name)))
            << name << " is not an entry of " << kManualPage;
    }
}
