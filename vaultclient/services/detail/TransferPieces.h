#pragma once

// The bytes of a content that a part file holds, as runs of bytes each with the running checksum
// of its bytes: the runs say which ranges are still missing, and, once they cover the content,
// combine into its checksum without reading the file again.

#include "vaultclient/platform/QORHttpClient.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace vaultclient::detail {

class Pieces {
public:
    using Range = QORHttpClient::Range;
    explicit Pieces(bool checksums = true) : checksums_(checksums) {}

    // Bytes at offset: they continue the run that ends there, or start a new one.
    void add(uint64_t offset, const uint8_t* data, std::size_t size);
    // A run whose checksum state is known (0 and unused without checksums).
    void addRun(uint64_t offset, uint64_t length, uint32_t state);
    void clear() { runs_.clear(); }

    // The ranges held, [first, end), adjacent runs merged.
    std::vector<std::pair<uint64_t, uint64_t>> held() const;
    // The ranges of [0, size) that no run holds, in order.
    std::vector<Range> missing(uint64_t size) const;
    uint64_t bytes() const;
    // The checksum state of [0, size) when the runs cover it exactly; false otherwise.
    bool state(uint64_t size, uint32_t& state) const;

private:
    struct Run {
        uint64_t length;
        uint32_t state;
    };
    std::map<uint64_t, Run> runs_; // by first offset; apart
    bool checksums_;
};

} // namespace vaultclient::detail
