#pragma once
// A SQLite VFS over the default one whose writes to a write-ahead log fail while
// `fail_wal_writes` is set: a commit then fails the way a full or broken disk makes it fail.
#include <atomic>

namespace th {

extern std::atomic<bool> fail_wal_writes;

// Registers the VFS once and returns its name, for a `file:PATH?vfs=NAME` URI.
const char* fault_vfs();
// Makes it the default VFS of this process as well (each test runs in a process of its own).
// Returns false when SQLite refused.
bool use_fault_vfs();

}  // namespace th
