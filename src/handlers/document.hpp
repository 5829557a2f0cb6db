#pragma once
// Workspace documents: a record in `documents`.`data` and a Markdown body in the blob store under
// "documents/{workspace_id}/{id}.md", plus the share records of `document_collaborators`.
//
// Every method runs its own write job or read. A new body is written to a staged file before the
// job and put in place by its commit, so no reader sees a record whose body is still being written,
// and a failed body write leaves neither a new row nor a changed record. There is no not-found
// answer: an unknown id is the internal error. A body read before may be answered from what that
// read made of it, while the file under its key is unchanged (storage::RecentBlobs).
#include <nlohmann/json.hpp>

struct AppState;

namespace handlers::document {

using json = nlohmann::json;

// Outside development mode only members of the workspace may create in it.
json create(AppState& state, json params);
// Reading needs a reason outside development mode: membership of the document's workspace, or
// the right to change its documents ("document.update").
json get(AppState& state, json params);
json list(AppState& state, json params);
// Changing needs the right named by the method in the document's workspace.
json update(AppState& state, json params);
json del(AppState& state, json params);  // document.delete
json share(AppState& state, json params);

}  // namespace handlers::document
