// vaultclient: the library's services from the command line.
//
// Exit status: 0 on success, 1 when the operation fails (one line on standard error:
// "vaultclient: SUBCOMMAND: WHAT: REASON"), 2 on bad usage, 130 when interrupted. --trace switches
// the library's trace channel on (to standard error).

#include "tools/Completion.h"
#include "tools/commands/Common.h"
#include "vaultclient/Version.h"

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
        if (!first.empty() && first[0] == '-') return "unknown option " + vctool::quote(first);
        return "unexpected argument " + vctool::quote(first);
    }
    return what;
}

// The tool itself; main() adds the last resort for an exception that no subcommand catches.
int run(int argc, char** argv) {
    // Standard input, output and error always name something: a file the tool opens never
    // takes one of their numbers and receives its messages.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) < 0 && ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd)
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

    auto [word, second] = subcommandWords(argc, argv);
    std::string sub = word;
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
        }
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
            app.parse(argc, argv);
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
