// vaultclient: the library's services from the command line.
//
// Exit status: 0 on success, 1 when the operation fails (one line on standard error:
// "vaultclient: SUBCOMMAND: WHAT: REASON"), 2 on bad usage, 130 when interrupted. --trace switches
// the library's trace channel on (to standard error).

#include "tools/Completion.h"
#include "tools/commands/Common.h"
#include "tools/commands/FileIo.h"
#include "vaultclient/Version.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The first word that is not an option, and the one after it (for "msg show").
std::pair<std::string, std::string> subcommandWords(int argc, char** argv) {
    std::vector<std::string> words;
    for (int i = 1; i < argc && words.size() < 2; ++i) {
        std::string a = argv[i];
        if (a == "--") break;
        if (!a.empty() && a[0] == '-') {
            if (words.empty()) continue; // global flags take no value
            break;                       // the subcommand's own options follow
        }
        words.push_back(a);
    }
    words.resize(2);
    return {words[0], words[1]};
}

// CLI11's messages, in the tool's form.
std::string usageText(const CLI::ParseError& e) {
    std::string what = e.what();
    for (const std::string extras : {"The following arguments were not expected: ",
                                     "The following argument was not expected: "}) {
        if (what.rfind(extras, 0) != 0) continue;
        std::string rest = what.substr(extras.size());
        std::string first = rest.substr(0, rest.find(' '));
        return "unexpected argument " + vctool::quote(first);
    }
    return what;
}

// A word that chmod takes as a mode although it starts with a dash (-w, -x,g+w, -rwx), as GNU
// chmod does.
bool isDashMode(const std::string& word) {
    static const char kModeCharacters[] = "rwxXstugoa,+=-01234567";
    return word.size() > 1 && word[0] == '-' && word[1] != '-' &&
           std::strchr(kModeCharacters + 0, word[1]) &&
           word.find_first_not_of(kModeCharacters, 1) == std::string::npos;
}

// chmod's words with its options first and its operands after "--", so that a mode that starts
// with a dash reaches MODE in its place among the operands.
std::vector<std::string> chmodWords(const std::vector<std::string>& words, std::size_t at) {
    std::vector<std::string> out(words.begin(), words.begin() + static_cast<long>(at) + 1);
    std::vector<std::string> operands;
    bool ended = false;
    for (std::size_t i = at + 1; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (!ended && w == "--")
            ended = true;
        else if (ended || w.empty() || w[0] != '-' || w == "-" || isDashMode(w))
            operands.push_back(w);
        else
            out.push_back(w);
    }
    out.emplace_back("--");
    out.insert(out.end(), operands.begin(), operands.end());
    return out;
}

// The option of cmd (or of the tool) that word names: "--name", "--name=value", "-x" or
// flags joined ("-fr"); the first name that none of them knows, empty when all are known.
// takesNext: the word's option takes the next word as its value.
std::string unknownOption(const CLI::App& cmd, const CLI::App& tool, const std::string& word,
                          bool& takesNext) {
    takesNext = false;
    auto find = [&](const std::string& name) -> const CLI::Option* {
        for (const CLI::App* a : {&cmd, &tool})
            for (const CLI::Option* o : a->get_options())
                if (o->check_name(name)) return o;
        return nullptr;
    };
    if (word.rfind("--", 0) == 0) {
        const std::size_t eq = word.find('=');
        const CLI::Option* o = find(word.substr(0, eq));
        if (!o) return word.substr(0, eq);
        takesNext = eq == std::string::npos && o->get_expected_min() > 0;
        return "";
    }
    for (std::size_t i = 1; i < word.size(); ++i) {
        const CLI::Option* o = find(std::string("-") + word[i]);
        if (!o) return std::string("-") + word[i];
        if (o->get_expected_min() > 0) { // the rest is its value, or the next word is
            takesNext = i + 1 == word.size();
            return "";
        }
    }
    return "";
}

// What coreutils print for an unknown option, and the pointer to the help.
int unknownOptionUsage(const std::string& sub, const std::string& name) {
    std::cout.flush();
    std::cerr << "vaultclient: " << (sub.empty() ? "" : sub + ": ")
              << (name.rfind("--", 0) == 0 ? "unrecognized option " + vctool::quote(name)
                                           : "invalid option -- " + vctool::quote(name.substr(1)))
              << "\nTry 'vaultclient " << (sub.empty() ? "" : sub + " ")
              << "--help' for more information." << std::endl;
    return vctool::kUsage;
}

// The tool itself; main() adds the last resort for an exception that no subcommand catches.
int run(int argc, char** argv) {
    // Standard input, output and error always name something: a file the tool opens never
    // takes one of their numbers and receives its messages.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) < 0 &&
            vctool::io::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd)
            return 1;
    }
    // Named, so that usage lines show the tool's name rather than the path it was started by.
    CLI::App app{"vaultclient: message text, checksums, copies and downloads of a document vault "
                 "client",
                 "vaultclient"};
    app.require_subcommand(1);
    bool trace = false;
    app.add_flag("--trace", trace, "Write the library's trace lines to standard error");
    app.add_flag_callback(
        "--version",
        [] {
            std::cout << "vaultclient " << VAULTCLIENT_VERSION_STRING << "\n";
            throw CLI::Success();
        },
        "Print the version and exit");
    app.fallthrough();

    vctool::Actions actions;
    vctool::addChecksumCommand(app, actions);
    vctool::addFileCommands(app, actions);
    vctool::addTextCommands(app, actions);
    vctool::addDownloadCommand(app, actions);
    vctool::addLocateCommand(app, actions);
    // Hidden: the shell completion scripts, made from the definitions above when installed.
    std::string shell;
    auto* completion = app.add_subcommand("completion", "Print the shell completion script");
    completion->group("");
    completion->add_option("SHELL", shell, "bash or zsh")
        ->required()
        ->check(CLI::IsMember({"bash", "zsh"}))
        ->type_name("");
    actions.emplace_back(completion, [&app, &shell] {
        std::cout << (shell == "bash" ? vctool::bashCompletion(app) : vctool::zshCompletion(app));
        return vctool::kOk;
    });

    std::vector<std::string> words(argv + 1, argv + argc);
    auto [word, second] = subcommandWords(argc, argv);
    std::string sub = word;
    CLI::App* command = nullptr;
    if (!word.empty()) {
        CLI::App* found = nullptr;
        for (CLI::App* s : app.get_subcommands({}))
            if (s->get_name() == word) found = s;
        if (!found)
            return vctool::usage("", "unknown subcommand " + vctool::quote(word) +
                                         " (see vaultclient --help)");
        if (!found->get_subcommands({}).empty() && !second.empty()) {
            bool known = false;
            for (CLI::App* s : found->get_subcommands({})) known |= s->get_name() == second;
            if (!known)
                return vctool::usage(word, "unknown subcommand " + vctool::quote(second) +
                                               " (see vaultclient " + word + " --help)");
            sub += " " + second;
            found = found->get_subcommand(second);
        }
        command = found;
    }
    if (command && command->get_name() == "chmod")
        words =
            chmodWords(words, static_cast<std::size_t>(
                                  std::find(words.begin(), words.end(), "chmod") - words.begin()));
    // An option that neither the subcommand nor the tool has is named before anything else is
    // checked (a missing operand would hide it).
    for (std::size_t i = 0; i < words.size() && words[i] != "--"; ++i) {
        const std::string& w = words[i];
        if (w.size() < 2 || w[0] != '-') continue;
        bool takesNext = false;
        const std::string unknown = unknownOption(command ? *command : app, app, w, takesNext);
        if (!unknown.empty()) return unknownOptionUsage(sub, unknown);
        if (takesNext) ++i;
    }

    // Output that could not be written is a failure, as in coreutils.
    auto written = [&sub = sub](int status) {
        errno = 0;
        std::cout.flush();
        if (std::fflush(stdout) != 0 || std::ferror(stdout) || !std::cout) {
            int err = errno ? errno : EIO;
            vctool::fail(sub.empty() ? "output" : sub, "write error", std::strerror(err));
            return vctool::kFailed;
        }
        return status;
    };
    // Allocation failure, in any subcommand: an input larger than the memory the tool may take.
    auto exhausted = [&sub = sub] {
        std::cout.flush();
        std::cerr << "vaultclient: " << (sub.empty() ? "" : sub + ": ")
                  << "memory exhausted: the input does not fit in memory" << std::endl;
        return vctool::kFailed;
    };
    int status = vctool::kUsage;
    try {
        try {
            std::reverse(words.begin(), words.end()); // CLI11 takes them last first
            app.parse(words);
        } catch (const CLI::Success& e) { // --help, --version
            return written(app.exit(e));
        } catch (const CLI::ParseError& e) {
            return vctool::usage(sub, usageText(e) + " (see vaultclient " +
                                          (sub.empty() ? "" : sub + " ") + "--help)");
        }
        if (trace) PRAXIVaultTrace.SetEnabled(true);
        for (auto& [cmd, body] : actions)
            if (cmd->parsed()) {
                status = body();
                break;
            }
    } catch (const std::bad_alloc&) {
        return exhausted();
    } catch (const std::length_error&) {
        return exhausted();
    }
    return written(status);
}

} // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "vaultclient: " << e.what() << std::endl;
    } catch (...) {
        std::cerr << "vaultclient: unknown error" << std::endl;
    }
    return vctool::kFailed;
}
