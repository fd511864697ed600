#include "tools/commands/Common.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

namespace vctool {

std::string codeText(int32_t code) {
    char hex[16];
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
    if (m.rfind("ERROR: ", 0) == 0) m.erase(0, 7);
    while (!m.empty() && m.back() == '!') m.pop_back();
    if (!m.empty()) return m;
    return codeText(code);
}

bool readAll(int fd, std::string& out, int& err) {
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            err = errno;
            return false;
        }
        if (n == 0) return true;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// The cksum of a file ("-": standard input), with the length in full for files of 4 GiB and more.
// False with the reason in why.
bool checksum(const std::string& file, uint32_t& crc, uint64_t& length, std::string& why) {
    const bool in = file == "-";
    const std::string path = in ? "/dev/stdin" : file;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        why = std::strerror(errno);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        why = std::strerror(EISDIR);
        return false;
    }
    uint32_t len = 0;
    PRAXIVaultError e;
    errno = 0;
    if (PRAXVaultServices::getCKSum(path.c_str(), crc, len, e) < 0) {
        why = reasonOf(errno, e, E_FAIL);
        return false;
    }
    length = len;
    if (S_ISREG(st.st_mode) && static_cast<uint32_t>(st.st_size) == len)
        length = static_cast<uint64_t>(st.st_size);
    return true;
}

} // namespace vctool
