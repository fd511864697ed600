#pragma once

// Counts the blocks obtained from the global operator new that are not yet given back. Linked
// into a suite, it replaces the global operator new and delete of the whole process, the
// library's included; a test compares the count before and after a call to see what it left.

#include <cstdint>

namespace vctest {

// Blocks from operator new not yet deleted, over the whole process.
int64_t liveAllocations();
// Blocks obtained from operator new since the process started.
int64_t totalAllocations();

} // namespace vctest
