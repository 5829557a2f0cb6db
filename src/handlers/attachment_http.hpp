#pragma once
// GET /api/attachment/{id}: an attachment's bytes over plain HTTP, for showing an image inline or
// offering a download, with the access rule of the RPC methods and revalidation by entity tag.
#include <cstdint>

#include "app_state.hpp"
#include "http.hpp"

namespace handlers::attachment_http {

// The whole answer for attachment `id` (the router has parsed the path segment and answers HEAD
// from this). The caller is the one the RPC front finds for the same request (front::caller_of):
// over TCP (`peer` set) the device bound to the peer's overlay address, never a header; over the
// Unix socket in proxy mode the person `X-Mirn-User` names, a header naming nobody being no
// caller (401); in development mode, failing those, the header as a decimal user id (optional
// "+", no overflow), like a client's `caller_id`. Statuses: 200 with content-type,
// cache-control, etag, content-disposition and the bytes; 304 with etag alone when
// `If-None-Match` equals the tag `"{id}"`; 401 / 403 / 404 / 500 with an empty body for the
// refusals of the access check, a missing row or blob, and a record that is not JSON. The 200
// carries the blob opened (its `file`, Content-Length its size), not its bytes: the connection
// sends them from the file. Reads the database for the caller look-up on a cache miss, reads
// the check and the record on a read connection, and opens the blob after the read. May block on
// that lock: the router runs it as a pool route. Failures are statuses; only running out of memory
// throws.
http::RouteResponse get_bytes(AppState& state, uint64_t id, const http::Request& headers, const http::PeerAddr& peer);

}  // namespace handlers::attachment_http
