/*
 * Copies and refills error records whose causes form an owned chain: copying a record clones its
 * cause, which clones its own in turn.
 */
#include "vaultclient/platform/PRAXIVaultError.h"

PRAXIVaultError::PRAXIVaultError(const PRAXIVaultError& other)
    : code(other.code), message(other.message),
      cause_(other.cause_ ? std::make_unique<PRAXIVaultError>(*other.cause_) : nullptr) {}

PRAXIVaultError& PRAXIVaultError::operator=(const PRAXIVaultError& other) {
    if (this != &other) {
        code = other.code;
        message = other.message;
        // The clone is complete before the old cause is freed, so other may be this record's own
        // cause.
        cause_ = other.cause_ ? std::make_unique<PRAXIVaultError>(*other.cause_) : nullptr;
    }
    return *this;
}

PRAXIVaultError::~PRAXIVaultError() = default;

void PRAXIVaultError::reset() {
    code = 0;
    message = "";
    cause_.reset();
}

void PRAXIVaultError::init(const QORUnicodeString& msg, int32_t c, const PRAXIVaultError* cause) {
    code = c;
    message = msg;
    cause_ = cause ? std::make_unique<PRAXIVaultError>(*cause) : nullptr;
}
