#include "tools/commands/Common.h"

#include "tools/commands/FileIo.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <unistd.h>

namespace vctool {

std::string codeText(int32_t code) {
    char hex[16];
    // The cast prints a negative code as its 32-bit pattern: -2147467259 becomes 0x80004005.
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<uint32_t>(code));
    const char* name = VaultResultName(code);
    return name ? std::string(name) + " (" + hex + ")" : std::string(hex);
}

int fail(const std::string& sub, const std::string& what, const std::string& reason, int32_t code) {
    std::cerr << "vaultclient: " << sub << ": " << what << ": " << reason;
    if (code != 0) std::cerr << " (" << codeText(code) << ")";
    std::cerr << std::endl;
    return kFailed;
}

int usage(const std::string& sub, const std::string& message) {
    std::cerr << "vaultclient: " << (sub.empty() ? "" : sub + ": ") << message << std::endl;
    return kUsage;
}

std::string reasonOf(int errnoValue, const PRAXIVaultError& error, int32_t code) {
    if (errnoValue != 0) return std::strerror(errnoValue);
    std::string m = error.message.str();
    // "ERROR: disk full!!" becomes "disk full"; a message that is nothing but decoration ends up
    // empty and falls through to the code.
    if (m.rfind("ERROR: ", 0) == 0) m.erase(0, 7);
    while (!m.empty() && m.back() == '!') m.pop_back();
    if (!m.empty()) return m;
    return codeText(code);
}

bool checksum(const std::string& file, uint32_t& crc, uint64_t& length, std::string& why,
              int* err) {
    PRAXIVaultError e;
    errno = 0;
    // Standard input may be a pipe, a socket or a file already partly read: its bytes from here.
    const int32_t r = file == "-" ? PRAXVaultServices::getCKSum(STDIN_FILENO, crc, length, e)
                                  : PRAXVaultServices::getCKSum(file.c_str(), crc, length, e);
    if (r < 0) {
        if (err) *err = errno;
        why = reasonOf(errno, e, E_FAIL);
    }
    return r >= 0;
}

LineReader::Status LineReader::next(std::string& line) {
    for (;;) {
        std::size_t end = buffer_.find('\n', at_);
        if (end != std::string::npos || (ended_ && at_ < buffer_.size())) {
            if (end == std::string::npos) end = buffer_.size();
            if (end - at_ > kMaxLineBytes) break;
            line.assign(buffer_, at_, end - at_);
            at_ = end + 1;
            ++number_;
            return kLine;
        }
        if (ended_) return kEnd;
        if (buffer_.size() - at_ > kMaxLineBytes) break;
        buffer_.erase(0, at_);
        at_ = 0;
        char chunk[65536];
        ssize_t n = io::read(fd_, chunk, sizeof chunk);
        if (n < 0) {
            error_ = errno;
            return kReadError;
        }
        if (n == 0)
            ended_ = true;
        else
            buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    ++number_;
    return kTooLong;
}

} // namespace vctool
