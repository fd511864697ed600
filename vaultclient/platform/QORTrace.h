#pragma once

#include "vaultclient/platform/Export.h"
#include "vaultclient/platform/QORUnicodeString.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

enum QORTraMode : int32_t { QORTraModeDefault = 0 };

// A named trace channel. It is off unless switched on: by the environment variable QOR_TRACE at
// construction (a comma-separated list of channel names, or "*"), or by SetEnabled. A line is
// any number of TraPut pieces closed by one TraPutLN; the pieces are gathered per thread and the
// finished line is written whole, so that lines of two threads never mix. A line that loses a
// piece or its end while the channel is off is not written at all. The output "STDERR" is
// the standard error stream; an installed sink receives each finished line instead.
class VAULTPLATFORM_API QORTrace {
public:
    using Sink = std::function<void(std::string_view line)>;

    QORTrace(const char* name, char* comment, QORTraMode mode, const char* output, int32_t size);
    QORTrace(const QORTrace&) = delete;
    QORTrace& operator=(const QORTrace&) = delete;
    ~QORTrace();

    int32_t TraPut(const char* text);
    int32_t TraPut(const QORUnicodeString& text) { return TraPut(text.ConvertToChar()); }
    int32_t TraPutLN(const char* text = "");
    int32_t TraPutLN(const QORUnicodeString& text) { return TraPutLN(text.ConvertToChar()); }

    bool IsEnabled() const { return enabled_.load(std::memory_order_relaxed); }
    void SetEnabled(bool on) { enabled_.store(on, std::memory_order_relaxed); }
    // Installs a sink for finished lines (an empty function restores the output).
    void SetSink(Sink sink);

    const char* GetName() const { return name_.c_str(); }
    const char* GetComment() const { return comment_.c_str(); }

private:
    void Emit(std::string& line);

    std::string name_;
    std::string comment_;
    std::string output_;
    std::atomic<bool> enabled_{false};
    struct Shared;
    std::unique_ptr<Shared> shared_;
};
