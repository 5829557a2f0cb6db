#pragma once
// The sweep of stored files that no row names: what a write cut short (an upload or a document
// creation killed before its commit) left under `attachments/` and `documents/` of the files
// directory. Run by the attachment clean-up task beside its pass over pending uploads.
#include <cstdint>

#include "app_state.hpp"

namespace handlers::cleanup {

// Removes the regular files under attachments/ and documents/ of the local store's root that were
// last modified more than `older_than_secs` ago and that no row names: no attachment row's storage
// path (claimed or pending) and no document record's storage_path (deleted or not), by text or by
// what the path leads to. A row whose path cannot be read keeps every file its id could own
// ("attachments/*/{id}/…", "documents/*/{id}.md").
//
// The files are listed first and the rows read afterwards, on a read connection of its own, so a
// file whose row committed meanwhile is kept; a file modified within the age limit is kept
// whatever, since a commit may be about to name it. Each file is checked again just before it
// goes (the same file, still old). Symbolic links are never followed and only regular files go:
// links, directories (emptied ones included), other kinds of file and every other folder of the
// root (the staging folder among them) stay.
//
// Runs no write job. A commit names a key only with a new file of its own, put in place under the
// file gate; each check and removal holds the gate shared, so it sees the old file or the new one,
// never one swapped in between. Errors are logged and the sweep goes on; when the rows cannot all be read nothing is removed. Logs one info line with the count
// and returns it. Does nothing for a store that is not a local directory.
uint64_t remove_orphan_files(AppState& state, uint64_t older_than_secs);

}  // namespace handlers::cleanup
