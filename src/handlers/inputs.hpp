/*
 * Holds the decoded params of the create, update, send and share calls as plain aggregates. A
 * handler passes its JSON to parse_input and gets back a complete record or an exception, never a
 * half-filled one. Members that are not optional must be supplied by the request. The extern
 * declarations at the end keep including files from instantiating the decoder themselves.
 */
#pragma once
// Request records of the creating and changing handlers. Decode them with
// validation::parse_input<handlers::inputs::X>(params): unknown keys are refused, a null optional
// field counts as absent, and the fields are in the order of the positional (array) form.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "validation.hpp"

namespace handlers::inputs {

// Filled by brace initialisation in member order, so a new or moved member needs the same change
// in its Spec, and a constructor here would break the decoder.
struct UserCreate {
    validation::Name name;
    std::optional<validation::Email> email;
    std::optional<std::string> avatar_url;
    std::optional<std::string> color;
    std::optional<std::string> alias;
    std::optional<uint64_t> caller_id;
};

// {"id": 7, "color": null} and {"id": 7} decode to the same record, so a handler cannot tell a
// request to clear a field from one that leaves it out.
struct UserUpdate {
    uint64_t id;
    std::optional<validation::Name> name;
    std::optional<validation::Email> email;
    std::optional<std::string> avatar_url;
    std::optional<std::string> color;
    std::optional<std::string> alias;
    std::optional<uint64_t> caller_id;
};

struct WorkspaceCreate {
    validation::Name name;
    std::optional<validation::Description> description;
    std::optional<std::string> avatar_url;
    std::optional<uint64_t> caller_id;
};

struct WorkspaceUpdate {
    uint64_t id;
    std::optional<validation::Name> name;
    std::optional<validation::Description> description;
    std::optional<std::string> avatar_url;
    std::optional<uint64_t> caller_id;
};

// Both workspace members are optional, so decoding accepts either, both or neither; that choice is
// left to the handler.
struct GroupCreate {
    std::optional<uint64_t> workspace_id;
    std::optional<std::vector<uint64_t>> workspace_ids;
    validation::Name name;
    std::optional<validation::Description> description;
    std::optional<uint64_t> created_by;
    std::optional<uint64_t> caller_id;
};

struct GroupUpdate {
    uint64_t id;
    std::optional<validation::Name> name;
    std::optional<validation::Description> description;
    // An absent list and a present but empty one are different states, so test for presence before
    // looking at the contents.
    std::optional<std::vector<uint64_t>> workspace_ids;
    std::optional<uint64_t> caller_id;
};

struct ChannelCreate {
    uint64_t workspace_id;
    validation::Name name;
    std::optional<validation::Description> description;
    std::optional<std::string> kind;  // any text; the handler interprets it
    // Has three states. Used as a condition, the optional tells whether the field was given, not
    // whether it is true.
    std::optional<bool> is_private;
    std::optional<uint64_t> created_by;
    std::optional<uint64_t> caller_id;
    std::optional<std::vector<uint64_t>> peer_ids;
};

struct ChannelUpdate {
    uint64_t id;
    std::optional<validation::Name> name;
    std::optional<validation::Description> description;
    std::optional<uint64_t> caller_id;
};

struct MessageSend {
    uint64_t channel_id;
    // message::send hands this and caller_id to resolve_self_user_id, which settles the sender.
    std::optional<uint64_t> user_id;
    // Not checked here: the handler applies validation::MessageContent::from_str itself.
    std::optional<std::string> content;
    // Must name a live top-level comment of the same channel_id; send refuses other ids. When
    // absent, the comment is stored with a NULL thread.
    std::optional<uint64_t> thread_id;
    // A non-empty list lets send accept blank content. Each id must be an upload not yet claimed
    // by a comment, or the whole send is refused.
    std::optional<std::vector<uint64_t>> attachment_ids;
    std::optional<uint64_t> caller_id;
};

struct MessageUpdate {
    uint64_t id;
    // Decoded through MessageContent::from_json, unlike the plain text in MessageSend, so
    // message::update stores it without a check of its own.
    validation::MessageContent content;
    std::optional<uint64_t> caller_id;
};

struct DocumentCreate {
    uint64_t workspace_id;
    validation::Title title;
    std::optional<uint64_t> channel_id;
    std::optional<uint64_t> created_by;
    std::optional<validation::DocumentContent> content;
    std::optional<uint64_t> caller_id;
};

struct DocumentUpdate {
    uint64_t id;
    std::optional<validation::Title> title;
    std::optional<validation::DocumentContent> content;
    std::optional<uint64_t> caller_id;
};

struct DocumentShare {
    // Adjacent ids of one type: exchanging these two members would still compile but would swap
    // document and user.
    uint64_t document_id;
    uint64_t user_id;
    std::optional<validation::Role> role;
    std::optional<uint64_t> caller_id;
};

}  // namespace handlers::inputs

namespace validation {
// Defined (and instantiated for every record above) in handlers/inputs.cpp.
extern template handlers::inputs::UserCreate parse_input<handlers::inputs::UserCreate>(json);
// A record added above needs a line here and the matching instantiation in the source file.
extern template handlers::inputs::UserUpdate parse_input<handlers::inputs::UserUpdate>(json);
extern template handlers::inputs::WorkspaceCreate parse_input<handlers::inputs::WorkspaceCreate>(json);
extern template handlers::inputs::WorkspaceUpdate parse_input<handlers::inputs::WorkspaceUpdate>(json);
extern template handlers::inputs::GroupCreate parse_input<handlers::inputs::GroupCreate>(json);
extern template handlers::inputs::GroupUpdate parse_input<handlers::inputs::GroupUpdate>(json);
extern template handlers::inputs::ChannelCreate parse_input<handlers::inputs::ChannelCreate>(json);
extern template handlers::inputs::ChannelUpdate parse_input<handlers::inputs::ChannelUpdate>(json);
extern template handlers::inputs::MessageSend parse_input<handlers::inputs::MessageSend>(json);
extern template handlers::inputs::MessageUpdate parse_input<handlers::inputs::MessageUpdate>(json);
extern template handlers::inputs::DocumentCreate parse_input<handlers::inputs::DocumentCreate>(json);
extern template handlers::inputs::DocumentUpdate parse_input<handlers::inputs::DocumentUpdate>(json);
extern template handlers::inputs::DocumentShare parse_input<handlers::inputs::DocumentShare>(json);
}  // namespace validation
