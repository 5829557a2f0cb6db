#pragma once
// Small file-system and clock helpers shared by start-up, the database and the blob store.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace fsutil {

// mkdir -p with mode 0777 (umask applies); an existing directory is fine.
// Returns 0 or the errno of the failing mkdir, so each caller words its own error.
int create_dir_all(const std::string& path);

// Writes `data` as the whole file at `path` (its folder must exist): a temporary file beside it
// (created with `mode`, never through a link), flushed, then renamed over the target, so a reader
// never sees half a file and a failed write leaves the old content. Throws errors::Error with the
// operating system's error text; the temporary file is removed on failure.
void write_file_atomic(const std::string& path, std::string_view data, mode_t mode);

// Plain joining: no canonicalisation, no "~".
std::string join_path(std::string_view base, std::string_view rel);

// `secs` since the epoch, in UTC, through strftime `format`.
std::string utc_text(int64_t secs, const char* format);
// Now, in UTC, as "%Y-%m-%d %H:%M:%S".
std::string utc_now_text();

}  // namespace fsutil
