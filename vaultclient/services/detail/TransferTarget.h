#pragma once

// Internal: the target's life in a download into a regular TARGET: TARGET.part, locked for the
// whole transfer, and its journal TARGET.part.state (names too long for the file system are cut
// short with a digest), so that a resume trusts only a part that a transfer wrote for the same
// content, and asks only for what it lacks; the sync and the rename over TARGET at the end;
// what is left after a failure.

#include "vaultclient/services/detail/TransferJournal.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vaultclient::detail {

// The folder of a path ("." for a bare name).
std::string folderOf(const std::string& path);

class PartFile {
public:
    enum class Open { Ok, Busy, NotRegular, Error };

    PartFile() = default;
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;
    ~PartFile(); // closes the part, which releases the lock

    // Opens TARGET.part (never through a symbolic link) and locks it. A part that is not a
    // regular file of one link is refused when `keep` (a resume), else removed and created
    // afresh, mode 0600 (an existing part keeps its mode until a journal names it ours). Busy:
    // another run holds the lock. `why` says what failed.
    Open open(const std::string& target, bool keep, std::string& why);

    const std::string& path() const { return path_; }
    int fd() const { return fd_; }
    uint64_t length() const;
    // The recorded state; false when there is none or it is refused (see decodeJournal).
    bool readState(Journal& state) const;
    // Whether a state file is there at all (readable or not): a part without one is not ours.
    bool hasState() const;
    // Records the state (written whole and synced before it replaces the old one).
    bool writeState(const Journal& state, std::string& why);
    void removeState();
    // removeState, looking first (a look costs less than a removal of nothing).
    void removeStateIfAny();
    // Whether the part has no hole up to its length (every byte written).
    bool dense() const;
    // Whether [first, end) lies in written data (no hole in it).
    bool written(uint64_t first, uint64_t end) const;
    // Moves a part that is not ours aside, under TARGET.part.kept (or .kept.N), and opens a
    // new part in its place. False (why) when either fails; `kept` names where it went.
    bool setAside(const std::string& target, std::string& kept, std::string& why);
    // Syncs the part, checks that it holds `size` bytes, gives it the permissions of the file
    // it replaces or else of a new file (0666 less the umask, as the process had it at its first
    // publish), renames it over target, removes the state and syncs the folder. False (why) only
    // before the rename; a folder that cannot be synced after it sets notice. `synced`: the
    // caller has synced the part's file system since the last write (syncfs), so the part needs
    // no sync of its own; `syncFolder` false leaves the folder's sync to the caller (several
    // renames into one folder, synced once).
    bool publish(const std::string& target, uint64_t size, std::string& why, bool synced = false,
                 bool syncFolder = true);
    std::string notice;
    // After a failure: removes the part and its state unless both hold what --continue can use.
    // True when they were kept.
    bool keepOrDiscard();

private:
    bool stillOurs() const; // the path still names the locked file
    std::string path_, statePath_;
    int fd_ = -1;
    bool renamed_ = false;
    bool stateGone_ = false; // the state is removed and none was written since
};

} // namespace vaultclient::detail
