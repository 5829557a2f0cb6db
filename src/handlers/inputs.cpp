// The record decoder: one description per record (its name and its fields in declared order),
// one decoder for all of them. A JSON object decodes by key, a JSON array by position.
#include "handlers/inputs.hpp"

#include <tuple>
#include <type_traits>
#include <utility>

namespace validation {
namespace {

using namespace handlers::inputs;

// Marks a field that must be given. decode_record throws when its key is missing or the array ends
// before it, and a null is handed to the value decoder instead of counting as absent.
template <class T>
struct Req {
    // Both the JSON key that is matched byte for byte and the name quoted in error messages.
    const char* name;
    using value_type = T;
    static constexpr bool required = true;
};

// Same shape as Req, so the decoder handles both alike and branches on `required` alone. The value
// type is written without std::optional, which SlotsOf and take supply.
template <class T>
struct Opt {
    const char* name;
    using value_type = T;
    static constexpr bool required = false;
};

using Ids = std::vector<uint64_t>;
using Text = std::string;

// Declared without a body, so decoding a record that has no description fails to compile.
template <class R>
struct Spec;

// ---- the descriptions: field order is the order of the structs (and of the array form) ----

template <>
struct Spec<UserCreate> {
    // Used only in the error texts for short arrays and for values that are neither object nor
    // array.
    static constexpr const char* NAME = "UserCreate";
    // The order must match the struct, because build initialises the members by position. Swapping
    // two fields of one type, such as color and alias, would still compile and would put each
    // value in the other's member.
    static constexpr auto FIELDS = std::make_tuple(Req<Name>{"name"}, Opt<Email>{"email"}, Opt<Text>{"avatar_url"},
                                                   Opt<Text>{"color"}, Opt<Text>{"alias"}, Opt<uint64_t>{"caller_id"});
};

template <>
struct Spec<UserUpdate> {
    static constexpr const char* NAME = "UserUpdate";
    static constexpr auto FIELDS =
        std::make_tuple(Req<uint64_t>{"id"}, Opt<Name>{"name"}, Opt<Email>{"email"}, Opt<Text>{"avatar_url"},
                        Opt<Text>{"color"}, Opt<Text>{"alias"}, Opt<uint64_t>{"caller_id"});
};

template <>
struct Spec<WorkspaceCreate> {
    static constexpr const char* NAME = "WorkspaceCreate";
    static constexpr auto FIELDS = std::make_tuple(Req<Name>{"name"}, Opt<Description>{"description"},
                                                   Opt<Text>{"avatar_url"}, Opt<uint64_t>{"caller_id"});
};

template <>
struct Spec<WorkspaceUpdate> {
    static constexpr const char* NAME = "WorkspaceUpdate";
    static constexpr auto FIELDS = std::make_tuple(Req<uint64_t>{"id"}, Opt<Name>{"name"}, Opt<Description>{"description"},
                                                   Opt<Text>{"avatar_url"}, Opt<uint64_t>{"caller_id"});
};

template <>
struct Spec<GroupCreate> {
    static constexpr const char* NAME = "GroupCreate";
    // The required name comes third here, so an array has to fill two places before it: [null, [4,
    // 5], "Ops"] leaves workspace_id absent.
    static constexpr auto FIELDS =
        std::make_tuple(Opt<uint64_t>{"workspace_id"}, Opt<Ids>{"workspace_ids"}, Req<Name>{"name"},
                        Opt<Description>{"description"}, Opt<uint64_t>{"created_by"}, Opt<uint64_t>{"caller_id"});
};

template <>
struct Spec<GroupUpdate> {
    static constexpr const char* NAME = "GroupUpdate";
    static constexpr auto FIELDS = std::make_tuple(Req<uint64_t>{"id"}, Opt<Name>{"name"}, Opt<Description>{"description"},
                                                   Opt<Ids>{"workspace_ids"}, Opt<uint64_t>{"caller_id"});
};

template <>
struct Spec<ChannelCreate> {
    static constexpr const char* NAME = "ChannelCreate";
    static constexpr auto FIELDS =
        std::make_tuple(Req<uint64_t>{"workspace_id"}, Req<Name>{"name"}, Opt<Description>{"description"},
                        Opt<Text>{"kind"}, Opt<bool>{"is_private"}, Opt<uint64_t>{"created_by"},
                        Opt<uint64_t>{"caller_id"}, Opt<Ids>{"peer_ids"});
};

template <>
struct Spec<ChannelUpdate> {
    static constexpr const char* NAME = "ChannelUpdate";
    static constexpr auto FIELDS = std::make_tuple(Req<uint64_t>{"id"}, Opt<Name>{"name"}, Opt<Description>{"description"},
                                                   Opt<uint64_t>{"caller_id"});
};

template <>
struct Spec<MessageSend> {
    static constexpr const char* NAME = "MessageSend";
    static constexpr auto FIELDS =
        std::make_tuple(Req<uint64_t>{"channel_id"}, Opt<uint64_t>{"user_id"}, Opt<Text>{"content"},
                        Opt<uint64_t>{"thread_id"}, Opt<Ids>{"attachment_ids"}, Opt<uint64_t>{"caller_id"});
};

template <>
struct Spec<MessageUpdate> {
    static constexpr const char* NAME = "MessageUpdate";
    static constexpr auto FIELDS =
        std::make_tuple(Req<uint64_t>{"id"}, Req<MessageContent>{"content"}, Opt<uint64_t>{"caller_id"});
};

template <>
struct Spec<DocumentCreate> {
    static constexpr const char* NAME = "DocumentCreate";
    static constexpr auto FIELDS =
        std::make_tuple(Req<uint64_t>{"workspace_id"}, Req<Title>{"title"}, Opt<uint64_t>{"channel_id"},
                        Opt<uint64_t>{"created_by"}, Opt<DocumentContent>{"content"}, Opt<uint64_t>{"caller_id"});
};

template <>
struct Spec<DocumentUpdate> {
    static constexpr const char* NAME = "DocumentUpdate";
    static constexpr auto FIELDS = std::make_tuple(Req<uint64_t>{"id"}, Opt<Title>{"title"},
                                                   Opt<DocumentContent>{"content"}, Opt<uint64_t>{"caller_id"});
};

template <>
struct Spec<DocumentShare> {
    static constexpr const char* NAME = "DocumentShare";
    // Two ids in a row have the same type, so only their order tells them apart in an array: [5,
    // 9] means document 5 and user 9.
    static constexpr auto FIELDS = std::make_tuple(Req<uint64_t>{"document_id"}, Req<uint64_t>{"user_id"},
                                                   Opt<Role>{"role"}, Opt<uint64_t>{"caller_id"});
};

// ---- the decoder ----

template <class T>
T decode_value(const json& v) {
    // The type picks one branch at compile time and the others are discarded, so uint64_t never
    // needs a from_json. A field type outside the four listed must have a static from_json that
    // takes the JSON value.
    if constexpr (std::is_same_v<T, uint64_t>)
        return decode_u64(v);
    else if constexpr (std::is_same_v<T, bool>)
        return decode_bool(v);
    else if constexpr (std::is_same_v<T, Text>)
        return decode_string(v);
    else if constexpr (std::is_same_v<T, Ids>)
        return decode_u64_list(v);
    else
        return T::from_json(v);
}

// Turns the tuple of descriptions into a tuple of optionals. Required fields get an optional slot
// too, since an empty slot is how decode_record notices that one was never filled.
template <class Fields>
struct SlotsOf;
template <class... F>
struct SlotsOf<std::tuple<F...>> {
    using type = std::tuple<std::optional<typename F::value_type>...>;
};

// FIELDS is constexpr and hence const; the qualifiers are stripped before the size is taken.
template <class Fields>
constexpr size_t field_count = std::tuple_size_v<std::remove_cvref_t<Fields>>;

// Calls fn once for each index from 0 to N-1, in that order. The index arrives as an
// integral_constant, so fn can use it as a template argument for std::get. There is no early exit
// except by throwing.
template <size_t N, class Fn>
void for_each_index(Fn&& fn) {
    [&]<size_t... I>(std::index_sequence<I...>) { (fn(std::integral_constant<size_t, I>{}), ...); }(
        std::make_index_sequence<N>{});
}

// Decodes `v` into slot I; null leaves an optional field absent.
template <size_t I, class Fields, class Slots>
void fill(const Fields& fields, Slots& slots, const json& v) {
    const auto& f = std::get<I>(fields);
    using F = std::remove_cvref_t<decltype(f)>;
    // Only an optional field stops here; a null for a required one goes on to decode_value, which
    // has to accept or refuse it.
    if (!F::required && v.is_null()) return;
    std::get<I>(slots).emplace(decode_value<typename F::value_type>(v));
}

// Yields the bare value for a required field and the whole optional for the others, matching the
// member types of the record. A required slot must be filled before this call, as it is
// dereferenced unchecked. Both forms are rvalue references into the slot, which is left moved
// from.
template <class F, class T>
decltype(auto) take(std::optional<T>& slot) {
    if constexpr (F::required)
        return std::move(*slot);
    else
        return std::move(slot);
}

// Expands to one initialiser per slot in field order, so R has to remain an aggregate whose
// members follow FIELDS.
template <class R, class Fields, class Slots, size_t... I>
R build(Slots& slots, std::index_sequence<I...>) {
    return R{take<std::remove_cvref_t<std::tuple_element_t<I, Fields>>>(std::get<I>(slots))...};
}

template <class R>
R decode_record(const json& v) {
    using S = Spec<R>;
    using Fields = std::remove_cvref_t<decltype(S::FIELDS)>;
    constexpr size_t N = field_count<Fields>;
    constexpr const Fields& fields = S::FIELDS;
    typename SlotsOf<Fields>::type slots;

    if (v.is_object()) {
        // A parsed object holds its keys in ascending byte order; the first bad key wins.
        for (auto it = v.begin(); it != v.end(); ++it) {
            const std::string& key = it.key();
            bool known = false;
            for_each_index<N>([&](auto I) {
                // The walk cannot be broken off, so once a field has matched the remaining indices
                // return here.
                if (known || key != std::get<I>(fields).name) return;
                known = true;
                fill<I>(fields, slots, it.value());
            });
            // Thrown while keys are still being read, so an unknown key is reported before any
            // missing field.
            if (!known) {
                std::string msg = "unknown field `" + key + "`, expected one of ";
                for_each_index<N>([&](auto I) {
                    if (I > 0) msg += ", ";
                    msg += std::string("`") + std::get<I>(fields).name + "`";
                });
                throw DecodeError(std::move(msg));
            }
        }
        // Runs after all keys are read and reports the first gap in declared order: {} for
        // MessageUpdate gives "missing field `id`", although content is missing too.
        for_each_index<N>([&](auto I) {
            using F = std::remove_cvref_t<std::tuple_element_t<I, Fields>>;
            if (F::required && !std::get<I>(slots).has_value())
                throw DecodeError(std::string("missing field `") + std::get<I>(fields).name + "`");
        });
    } else if (v.is_array()) {
        for_each_index<N>([&](auto I) {
            using F = std::remove_cvref_t<std::tuple_element_t<I, Fields>>;
            // Trailing optional fields may be left off. For MessageUpdate, [7] sets id to 7, then
            // finds required content at index 1 and throws "invalid length 1, expected struct
            // MessageUpdate with 3 elements".
            if (I < v.size()) {
                fill<I>(fields, slots, v[I]);
            } else if (F::required) {
                throw DecodeError("invalid length " + std::to_string(I) + ", expected struct " + S::NAME + " with " +
                                  std::to_string(N) + " elements");
            }
        });
        // Checked after the fields are decoded, so a bad value among the first N is reported ahead
        // of the surplus.
        if (v.size() > N)
            throw DecodeError("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array");
    } else {
        throw DecodeError("invalid type: " + describe_kind(v) + ", expected struct " + S::NAME);
    }
    // Both paths above have thrown if a required slot was empty, which is what take relies on.
    return build<R, Fields>(slots, std::make_index_sequence<N>{});
}

}  // namespace

// Takes its own copy of the params, so a key can be removed without touching the caller's value.
// Each record it is used with needs an instantiation below, because the body is visible only in
// this source file.
template <class Record>
Record parse_input(json params) {
    // No description lists this key, so leaving it in would fail as an unknown field. The object
    // test is needed because erasing by key throws on other JSON kinds; an absent key is simply
    // ignored.
    if (params.is_object()) params.erase("_mirn_user");
    try {
        return decode_record<Record>(params);
    } catch (const DecodeError& e) {
        // The decoder's text serves as the message and again in the data beside a fixed reason.
        // Only DecodeError is translated; other exceptions pass through unchanged.
        throw RpcError::validation(
            e.message(), json{{"decoder_error", e.message()}, {"reason", "deserialize_or_constraint_violation"}});
    }
}

// Keep this list in step with the extern declarations in the header: an extern line without its
// partner here leaves callers with an unresolved symbol at link time.
template UserCreate parse_input<UserCreate>(json);
template UserUpdate parse_input<UserUpdate>(json);
template WorkspaceCreate parse_input<WorkspaceCreate>(json);
template WorkspaceUpdate parse_input<WorkspaceUpdate>(json);
template GroupCreate parse_input<GroupCreate>(json);
template GroupUpdate parse_input<GroupUpdate>(json);
template ChannelCreate parse_input<ChannelCreate>(json);
template ChannelUpdate parse_input<ChannelUpdate>(json);
template MessageSend parse_input<MessageSend>(json);
template MessageUpdate parse_input<MessageUpdate>(json);
template DocumentCreate parse_input<DocumentCreate>(json);
template DocumentUpdate parse_input<DocumentUpdate>(json);
template DocumentShare parse_input<DocumentShare>(json);

}  // namespace validation
