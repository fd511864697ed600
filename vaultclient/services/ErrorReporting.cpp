/*
 * Turns errno into text, and reports messages to the trace or to standard error. The returnError
 * and returnCerrError forms hand back the code they were given, so a caller can report and return
 * in one statement. Of the two that take an error object, the traced one refills it, while the
 * standard error one reads its message and prints that too.
 */
#include "vaultclient/core/detail/TraceLine.h"
#include "vaultclient/services/PRAXVaultServices.h"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <type_traits>

using vaultclient::detail::trace;

QORUnicodeString PRAXVaultServices::FileErrorMsg() {
    // Saved first because the calls below may change errno; it is put back at the end, so the
    // caller can still test it.
    int n = errno;
    trace("PRAXVaultServices::FileErrorMsg()");
    trace("  INFO: errno: <", static_cast<int32_t>(n), ">");
    char buf[256];
    buf[0] = 0;
    // GNU strerror_r returns the text (maybe not in buf); the XSI form fills buf.
    auto r = strerror_r(n, buf, sizeof buf);
    const char* text = nullptr;
    if constexpr (std::is_same_v<decltype(r), char*>)
        text = r;
    else
        text = (r == 0) ? buf : "";
    // For errno 2 this gives "errno =2 No such file or directory".
    std::string msg = "errno =" + std::to_string(n) + " " + (text ? text : "");
    errno = n;
    return QORUnicodeString(std::move(msg));
}

int32_t PRAXVaultServices::returnError(const QORUnicodeString& message, int32_t code) {
    PRAXIVaultTrace.TraPutLN(message);
    return code;
}

int32_t PRAXVaultServices::returnError(const QORUnicodeString& message, int32_t code,
                                       PRAXIVaultError& error) {
    PRAXIVaultTrace.TraPutLN(message);
    error.reset();
    error.init(message, code, nullptr);
    return code;
}

int32_t PRAXVaultServices::returnCerrError(const QORUnicodeString& message, int32_t code) {
    std::cerr << message.ConvertToChar() << std::endl;
    return code;
}

int32_t PRAXVaultServices::returnCerrError(const QORUnicodeString& message, int32_t code,
                                           PRAXIVaultError& error) {
    QORUnicodeString recorded;
    error.getMessage(recorded);
    std::cerr << message.ConvertToChar() << std::endl;
    std::cerr << "Error message: <" << recorded.ConvertToChar() << ">" << std::endl;
    return code;
}
