#pragma once

/// \file
/// Trace channels: QORTrace.

#include "vaultclient/platform/Export.h"
#include "vaultclient/platform/QORUnicodeString.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

/// Mode of a trace channel; there is only the default.
enum QORTraMode : int32_t {
    QORTraModeDefault = 0 ///< The one mode.
};

/// A named trace channel. It is off unless switched on: by the environment variable QOR_TRACE at
/// construction (a comma-separated list of channel names, or "*"), or by SetEnabled. A line is
/// any number of TraPut pieces closed by one TraPutLN; the pieces are gathered per thread and the
/// finished line is written whole, so that lines of two threads never mix. A line that loses a
/// piece or its end while the channel is off is not written at all. The output "STDERR" is
/// the standard error stream; an installed sink receives each finished line instead.
class VAULTPLATFORM_API QORTrace {
public:
    /// Receives each finished line, without its line end.
    using Sink = std::function<void(std::string_view line)>;

    /// A channel named name (null: ""), on when QOR_TRACE names it or is "*". output "STDERR"
    /// (or null) writes to the standard error stream; comment, mode and size are kept or
    /// ignored. Both texts are copied.
    QORTrace(const char* name, char* comment, QORTraMode mode, const char* output, int32_t size);
    QORTrace(const QORTrace&) = delete;
    QORTrace& operator=(const QORTrace&) = delete;
    /// Switches the channel off. A line that a thread left unfinished is never written.
    ~QORTrace();

    /// Adds a piece (null: nothing) to the calling thread's line; nothing when off. Returns 0.
    int32_t TraPut(const char* text);
    /// Adds the 8-bit form of text to the calling thread's line. Returns 0.
    int32_t TraPut(const QORUnicodeString& text) { return TraPut(text.ConvertToChar()); }
    /// Adds a last piece and writes the finished line whole; nothing when off. Returns 0.
    int32_t TraPutLN(const char* text = "");
    /// Adds the 8-bit form of text as the last piece and writes the line. Returns 0.
    int32_t TraPutLN(const QORUnicodeString& text) { return TraPutLN(text.ConvertToChar()); }

    /// Whether the channel writes; cheap, for any thread.
    bool IsEnabled() const { return enabled_.load(std::memory_order_relaxed); }
    /// Switches the channel on or off, for every thread.
    void SetEnabled(bool on) { enabled_.store(on, std::memory_order_relaxed); }
    /// Installs a sink for finished lines (an empty function restores the output).
    void SetSink(Sink sink);

    /// The channel's name, valid while the channel lives.
    const char* GetName() const { return name_.c_str(); }
    /// The comment given at construction ("" for null).
    const char* GetComment() const { return comment_.c_str(); }

private:
    void Emit(char* line, std::size_t size);

    std::string name_;
    std::string comment_;
    std::string output_;
    std::atomic<bool> enabled_{false};
    struct Shared;
    std::unique_ptr<Shared> shared_;
};
