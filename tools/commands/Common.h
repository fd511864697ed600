#pragma once

// What the subcommands share: exit statuses, the one-line failure report, reading a whole
// input; the parsers of option values (Parsing.h).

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

// The cksum of a file ("-": standard input), with the length in full for files of 4 GiB and more.
// False with the reason in why.
bool checksum(const std::string& file, uint32_t& crc, uint64_t& length, std::string& why);

// All of a file descriptor's bytes; false with errno's value in err on a read error.
bool readAll(int fd, std::string& out, int& err);

} // namespace vctool
