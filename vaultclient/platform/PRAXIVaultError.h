#pragma once

/// \file
/// The caller's error record: PRAXIVaultError.

#include "vaultclient/platform/Export.h"
#include "vaultclient/platform/QORUnicodeString.h"

#include <cstdint>
#include <memory>

/// The caller's error record: a result code, a message and an optional cause.
class VAULTPLATFORM_API PRAXIVaultError {
public:
    /// An empty record: code 0, empty message, no cause.
    PRAXIVaultError() = default;
    /// A deep copy: code, message and a copy of the cause.
    PRAXIVaultError(const PRAXIVaultError& other);
    /// Becomes a deep copy of other.
    PRAXIVaultError& operator=(const PRAXIVaultError& other);
    /// Releases the cause, which the record owns.
    ~PRAXIVaultError();

    /// Empties the record: code 0, empty message, no cause.
    void reset();
    /// Sets message and code; the cause, when not null, is copied.
    void init(const QORUnicodeString& message, int32_t code, const PRAXIVaultError* cause);
    /// Copies the message into out.
    void getMessage(QORUnicodeString& out) const { out = message; }
    /// The result code; 0 when no failure was recorded.
    int32_t getCode() const { return code; }
    /// The cause, owned by the record; null when there is none.
    const PRAXIVaultError* getCause() const { return cause_.get(); }

    int32_t code = 0;         ///< The result code of the failure (negative), or 0.
    QORUnicodeString message; ///< What failed, as the service traced it.

private:
    std::unique_ptr<PRAXIVaultError> cause_;
};
