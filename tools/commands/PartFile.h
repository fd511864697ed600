#pragma once

// The part file of a download into a regular TARGET: TARGET.part, locked for the whole run, and
// its state TARGET.part.state (names too long for the file system are cut short with a digest),
// which records what the part's bytes are (the address, the content's length and the server's
// validator) and which of its bytes are written and synced, so that --continue trusts only a
// part that this tool wrote for the same content, and asks only for what it lacks.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vctool {

// The folder of a path ("." for a bare name).
std::string folderOf(const std::string& path);

struct PartState {
    std::string url;    // as shown: without user-info or query (the request keeps them)
    std::string digest; // of the address without its user-info, query included
    uint64_t size = 0;
    std::string validator; // a strong ETag or a Last-Modified date; "" when the server gave none
    // The byte ranges [first, second) that the part holds, in order, apart. A state of the
    // earlier form names none: its part holds its whole length (held is false).
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    bool held = true;
};

class PartFile {
public:
    enum class Open { Ok, Busy, NotRegular, Error };

    PartFile() = default;
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;
    ~PartFile(); // closes the part, which releases the lock

    // Opens TARGET.part (never through a symbolic link) and locks it. A part that is not a
    // regular file of one link is refused when `keep` (a resume), else removed and created
    // afresh, mode 0600. Busy: another run holds the lock. `why` says what failed.
    Open open(const std::string& target, bool keep, std::string& why);

    const std::string& path() const { return path_; }
    int fd() const { return fd_; }
    uint64_t length() const;
    // The recorded state; false when there is none or it cannot be read.
    bool readState(PartState& state) const;
    // Records the state (written whole and synced before it replaces the old one).
    bool writeState(const PartState& state, std::string& why);
    void removeState();
    // Syncs the part, checks that it holds `size` bytes, gives it the mode of a new file
    // (0666 less the umask), renames it over target, removes the state and syncs the folder.
    // False (why) only before the rename; a folder that cannot be synced after it sets notice.
    // `synced`: the caller has synced the part's file system since the last write (syncfs), so
    // the part needs no sync of its own; `syncFolder` false leaves the folder's sync to the
    // caller (several renames into one folder, synced once).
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
};

} // namespace vctool
