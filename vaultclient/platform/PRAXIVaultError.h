#pragma once

#include "vaultclient/platform/Export.h"
#include "vaultclient/platform/QORUnicodeString.h"

#include <cstdint>
#include <memory>

// The caller's error record: a result code, a message and an optional cause.
class VAULTPLATFORM_API PRAXIVaultError {
public:
    PRAXIVaultError() = default;
    PRAXIVaultError(const PRAXIVaultError& other);
    PRAXIVaultError& operator=(const PRAXIVaultError& other);
    ~PRAXIVaultError();

    // Empties the record: code 0, empty message, no cause.
    void reset();
    // Sets message and code; the cause, when not null, is copied.
    void init(const QORUnicodeString& message, int32_t code, const PRAXIVaultError* cause);
    void getMessage(QORUnicodeString& out) const { out = message; }
    int32_t getCode() const { return code; }
    const PRAXIVaultError* getCause() const { return cause_.get(); }

    int32_t code = 0;
    QORUnicodeString message;

private:
    std::unique_ptr<PRAXIVaultError> cause_;
};
