#pragma once
// Small file-system and clock helpers shared by start-up, the database and the blob store.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fsutil {

// mkdir -p with mode 0777 (umask applies); an existing directory is fine. With `durable`, the
// folder above each directory it creates is synced, so the new path survives a power cut.
// Returns 0 or the errno of the failing call, so each caller words its own error.
int create_dir_all(const std::string& path, bool durable = false);

// Syncs a directory, so the names created, renamed or removed in it survive a power cut.
// Returns 0 or the errno of the failing call.
int sync_dir(const std::string& path);

// Writes `data` as the whole file at `path` (its folder must exist): a temporary file in
// `staging_dir` (created with `mode`, never through a link), synced, renamed over the target, and
// the target's folder synced. So a reader never sees half a file, a failed write leaves the old
// content, and a write that returned survives a power cut. `staging_dir` is created when missing
// (mode 0700, with the folders above it); it must be on the target's file system, and when it is
// not the temporary file goes beside the target instead. Throws errors::Error with the operating
// system's error text; the temporary file is removed on failure.
void write_file_atomic(const std::string& path, std::string_view data, mode_t mode, const std::string& staging_dir);

// Writes `data` to a new file of its own in `staging_dir` (made when missing, mode 0700), synced
// with its folder, and returns its path: the file a commit may later rename into place. Throws
// errors::Error with the operating system's error text; nothing stays behind on failure.
std::string write_staged(const std::string& staging_dir, std::string_view data, mode_t mode);

// The CPUs the cgroup v2 quotas of this process allow: the `0::` line of `membership_file`
// (normally /proc/self/cgroup) names the cgroup under `cgroup_root` (normally /sys/fs/cgroup), and
// the tightest cpu.max from that cgroup up to the root wins, rounded up and at least 1. Nothing when
// no level sets a quota, the line is missing or its path leaves the root; an unreadable or malformed
// cpu.max is no limit at its level.
std::optional<unsigned> cgroup_cpu_limit(const std::string& cgroup_root, const std::string& membership_file);

// Plain joining: no canonicalisation, no "~".
std::string join_path(std::string_view base, std::string_view rel);

// `secs` since the epoch, in UTC, through strftime `format`.
std::string utc_text(int64_t secs, const char* format);
// Now, in UTC, as "%Y-%m-%d %H:%M:%S".
std::string utc_now_text();

}  // namespace fsutil
