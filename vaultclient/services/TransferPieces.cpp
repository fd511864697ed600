/*
 * Keeps track of which bytes of a content have arrived, as runs ordered by offset, each with its
 * length and checksum state. add() grows a run or opens one, and addRun() puts in a finished one;
 * the other methods derive their answers from the runs. Overlaps are not looked for, so bytes
 * added twice count twice in bytes().
 */
#include "vaultclient/services/detail/TransferPieces.h"

#include "vaultclient/services/PRAXVaultServices.h"

namespace vaultclient::detail {

void Pieces::add(uint64_t offset, const uint8_t* data, std::size_t size) {
    if (size == 0) return;
    // Only the last run starting at or before offset can end exactly there. With a run of 100
    // bytes at 0, data at 100 extends it, while data at 200 opens a new one; a checksum state can
    // only continue over bytes that follow directly.
    auto after = runs_.upper_bound(offset);
    Run* run = nullptr;
    if (after != runs_.begin()) {
        auto before = std::prev(after);
        if (before->first + before->second.length == offset) run = &before->second;
    }
    if (!run) run = &runs_.emplace(offset, Run{0, 0}).first->second;
    if (checksums_) run->state = PRAXVaultServices::CksumUpdate(run->state, data, size);
    run->length += size;
}

void Pieces::addRun(uint64_t offset, uint64_t length, uint32_t state) {
    if (length > 0) runs_[offset] = Run{length, state};
}

std::vector<std::pair<uint64_t, uint64_t>> Pieces::held() const {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (const auto& [first, run] : runs_) {
        // Runs that came to touch stay separate in runs_, each with its own state, and are joined
        // only in this answer.
        if (!out.empty() && out.back().second == first)
            out.back().second += run.length;
        else
            out.emplace_back(first, first + run.length);
    }
    return out;
}

std::vector<Pieces::Range> Pieces::missing(uint64_t size) const {
    std::vector<Range> out;
    uint64_t at = 0;
    for (const auto& [first, end] : held()) {
        if (first >= size) break;
        // With 0-10 and 20-30 held of size 100, this gives 10 bytes at 10, and the tail after the
        // loop 70 at 30.
        if (first > at) out.push_back({at, first - at});
        at = std::max(at, end);
    }
    if (at < size) out.push_back({at, size - at});
    return out;
}

uint64_t Pieces::bytes() const {
    uint64_t n = 0;
    for (const auto& entry : runs_) n += entry.second.length;
    return n;
}

bool Pieces::state(uint64_t size, uint32_t& state) const {
    if (!checksums_) return false;
    uint64_t at = 0;
    uint32_t whole = 0;
    for (const auto& [first, run] : runs_) {
        // A gap or a late start leaves no checksum of the whole. The combination needs each
        // right-hand run's length to shift the state before it.
        if (first != at) return false;
        whole = PRAXVaultServices::CksumCombine(whole, run.state, run.length);
        at += run.length;
    }
    state = whole;
    return at == size;
}

} // namespace vaultclient::detail
