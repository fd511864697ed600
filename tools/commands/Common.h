#pragma once

// What the subcommands share: exit statuses, the one-line failure report, the checksum of a
// file or standard input, reading an input by lines; the parsers of option values (Parsing.h).

#include "tools/commands/Parsing.h"
#include "vaultclient/VaultClient.h"

#include <CLI/CLI.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vctool {

constexpr int kOk = 0, kFailed = 1, kUsage = 2, kInterrupted = 130;

// A subcommand and its work, run after parsing.
using Actions = std::vector<std::pair<CLI::App*, std::function<int()>>>;

void addChecksumCommand(CLI::App& app, Actions& actions); // cksum
void addFileCommands(CLI::App& app, Actions& actions);    // copy, df, stat, touch, ...
void addTextCommands(CLI::App& app, Actions& actions);    // msg, hex, scramble, unscramble
void addDownloadCommand(CLI::App& app, Actions& actions); // download
void addLocateCommand(CLI::App& app, Actions& actions);   // locate

// "E_FAIL (0x80004005)" for a code.
std::string codeText(int32_t code);

// Writes "vaultclient: SUB: WHAT: REASON" (and " (CODE)" when code is not 0) on standard error
// and returns kFailed.
int fail(const std::string& sub, const std::string& what, const std::string& reason,
         int32_t code = 0);
// Writes "vaultclient: SUB: MESSAGE" on standard error and returns kUsage.
int usage(const std::string& sub, const std::string& message);

// The reason of a failed service call: the system's text for errnoValue when it is set, else the
// error record's message without its "ERROR: " decoration, else the code's name.
std::string reasonOf(int errnoValue, const PRAXIVaultError& error, int32_t code);

// The cksum of a file ("-": standard input, read from where it stands), with the length in full.
// False with the reason in why (and errno's value in *err, when given).
bool checksum(const std::string& file, uint32_t& crc, uint64_t& length, std::string& why,
              int* err = nullptr);

// The longest line that the line-oriented inputs take (cksum --check lists, properties files):
// far above any path a list can name, short enough that an input without line ends (/dev/zero)
// stops at once.
constexpr std::size_t kMaxLineBytes = std::size_t{64} * 1024;

// An input read line by line, each line without its '\n'; a line longer than kMaxLineBytes
// ends the reading.
class LineReader {
public:
    enum Status { kLine, kEnd, kTooLong, kReadError };
    explicit LineReader(int fd) : fd_(fd) {}
    Status next(std::string& line);
    // errno's value after kReadError.
    int error() const { return error_; }
    // The number of the last line returned (1 for the first).
    uint64_t number() const { return number_; }

private:
    int fd_;
    int error_ = 0;
    uint64_t number_ = 0;
    std::string buffer_;
    std::size_t at_ = 0;
    bool ended_ = false;
};

} // namespace vctool
