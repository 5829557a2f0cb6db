#pragma once
// Rows and stored records. Every entity row keeps its JSON record in a `data` column; these read
// it, parse it and write it back. All functions here take a connection (a job's, or a read
// connection for a pure read) and throw db::DbError for a failed statement.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db.hpp"

namespace handlers::records {

using json = nlohmann::json;

// Text of column 0 of the first row of `sql` with ?1 bound to `id` (checked bind); none when
// there is no row.
std::optional<std::string> single_text(db::Connection& conn, std::string_view sql, uint64_t id);
// Column 0 of every row as text, in row order.
std::vector<std::string> text_list(db::Connection& conn, std::string_view sql);
std::vector<std::string> text_list(db::Connection& conn, std::string_view sql, uint64_t id);

// Parses stored JSON; none when it does not parse.
std::optional<json> parse_record(const std::string& text);
// Parses each text; an unparsable one becomes null (keep_bad) or is left out.
json parse_list(const std::vector<std::string>& texts, bool keep_bad);

// The record of row `id` read by `sql` (?1 = id, column 0 = data), as a JSON object; none when
// there is no row. A stored text that is not a JSON object is RpcError::internal
// "{what} {id}: stored data is not a JSON object".
std::optional<json> read_object(db::Connection& conn, std::string_view sql, uint64_t id, std::string_view what);

// Compact JSON text of a record, invalid UTF-8 replaced.
std::string dump(const json& value);

// A stored record turned into an answer element without parsing it. Records are written by
// dump(), so their text already is the answer's JSON: when the text is exactly as dump() writes
// it (compact, keys ascending, integers, dump()'s escapes) it is read and changed in place; any
// other text is parsed and written again. Either way text() is byte for byte what parsing the
// stored text, setting the same members and dump() would give.
class PageText;

class StoredRecord {
public:
    explicit StoredRecord(std::string text);
    // The record of another text, keeping this one's room: for reading many rows one by one.
    void assign(std::string_view text);
    // The record of text column `col` of the statement's row. The text is checked once: a record
    // as dump() writes it is well-formed UTF-8 by its scan; any other goes through the statement's
    // own strict read, which throws db::DbError for invalid UTF-8 as get_text() does.
    void assign(const db::Statement& row, int col);

    bool is_json() const { return written_ || parsed_; }
    bool is_object() const;
    // `deleted_at` is a string.
    bool is_deleted() const;
    // Member `key` (`id` by default) as params::as_id() reads an id, without parsing the record.
    std::optional<uint64_t> id(std::string_view key = "id") const;
    // The text of member `key` when the record is as dump() writes it (none when it has no such
    // member); not known for any other record.
    enum class Known { No, Absent, Present };
    Known written_member(std::string_view key, std::string_view& value) const;
    // Member `key` of an object record; none when it has no such member or is no object.
    std::optional<json> value(std::string_view key) const;
    // Sets member `key` of an object record (inserted in key order, or replaced); other records
    // are left as they are.
    void set(std::string_view key, const json& value);
    // The element's compact JSON text. Only for is_json() records.
    std::string text() const&;
    std::string text() &&;
    void append_text(std::string& out) const;
    // The size of text() where it is known without writing it (a parsed record: 0).
    size_t text_size() const { return written_ ? text_.size() : 0; }
    // For a record as dump() writes it: where set(key, ...) would write, as the range of text
    // [begin, end) it replaces (empty when it inserts) and whether it inserts a member after
    // others, before others, alone, or replaces a value. False for any other record.
    enum class Place { After, Before, Only, Value };
    bool place_of(std::string_view key, size_t& begin, size_t& end, Place& place) const;

    // A member of the written text, as offsets into it, so that moving the record keeps them right.
    struct Member {
        size_t key, key_size, value, value_size;
    };

private:
    friend class PageText;
    // The members of text_ when it is written as dump() writes an object; false otherwise.
    bool scan();
    std::string_view key_of(const Member& m) const { return std::string_view(text_).substr(m.key, m.key_size); }
    std::string_view value_of(const Member& m) const { return std::string_view(text_).substr(m.value, m.value_size); }
    const Member* member(std::string_view key) const;

    std::string text_;
    bool written_ = false;     // text_ is as dump() writes it and members_ index it
    std::vector<Member> members_;
    std::optional<json> parsed_;  // any other JSON text, parsed
};

// read_object() keeping the record as its stored text: the same rows, the same error.
std::optional<StoredRecord> read_stored(db::Connection& conn, std::string_view sql, uint64_t id, std::string_view what);

// A JSON array of records' texts written once. Each record's text is copied in as its row is
// read, into blocks freed as the answer is assembled from them, so that a page of many megabytes
// is never held twice; the answer is one string, which the reply takes over (json_text::dump).
// Rows may come in the reverse of the answer's order, and a member whose value is known only after
// the last row (a comment's attachments) may be written in at assembly.
// Only is_json() records.
class PageText {
public:
    enum class Order { AsAdded, Reversed };
    explicit PageText(Order order = Order::AsAdded) : order_(order) { elements_.reserve(64); }
    ~PageText();
    PageText(const PageText&) = delete;
    PageText& operator=(const PageText&) = delete;

    void add(const StoredRecord& record);
    // The record, whose member `key` take() sets from `values` by `id` (`missing` when it has none
    // there). As StoredRecord::set() would: only object records. One key for the whole page.
    void add(const StoredRecord& record, std::string_view key, uint64_t id);

    // Texts of late members by record id, each as dump() writes the value.
    using Values = std::unordered_map<uint64_t, std::string>;
    // The array as a prewritten value (see json_text.hpp).
    json take() &&;
    json take(const Values& values, std::string_view missing) &&;

private:
    struct Block {
        char* data = nullptr;
        size_t size = 0, room = 0;
        bool mapped = false;
    };
    // A record's text in its block and, when it has a late member, where that goes in the text.
    // A long page has one per row: kept small. A record's text is far below 4 GiB (SQLite's
    // limit on a value is 1 GiB), so offsets within a block and a record fit 32 bits.
    struct Element {
        uint64_t id = 0;
        std::uint32_t block = 0, begin = 0, size = 0;
        std::uint32_t cut = 0, cut_end = 0;  // from the start of the record's text
        std::int32_t kept = -1;              // a record not as dump() writes it, in kept_: set at assembly
        bool late = false;
        StoredRecord::Place place{};
    };
    char* room_for(size_t size, std::uint32_t& block);
    void release(Block& b);

    Order order_;
    std::vector<Block> blocks_;
    std::vector<Element> elements_;
    std::vector<StoredRecord> kept_;
    std::string key_;  // the late member's key, and as dump() writes it
    std::string key_text_;
};

// The JSON array of the records' texts, as a prewritten value. Only is_json() records.
json prewritten_array(const std::vector<StoredRecord>& records);

// The current UTC time as "%Y-%m-%d %H:%M:%S".
std::string now_text();

// Insert, then write the record that holds the new id, in one transaction: `insert(conn)` runs
// the INSERT, `write(conn, id)` writes the record and returns the answer. Either failing rolls
// both back. Inside a caller's open transaction both simply join it.
template <class Insert, class Write>
auto insert_then_write(db::Connection& conn, Insert&& insert, Write&& write) {
    std::optional<db::Transaction> tx;
    if (!conn.in_transaction()) tx.emplace(conn);
    insert(conn);
    const auto id = static_cast<uint64_t>(conn.last_insert_rowid());
    auto out = write(conn, id);
    if (tx) tx->commit();
    return out;
}

// The common form: runs the prepared and bound `insert`, sets record["id"], and writes the record
// with `update_sql` (?1 = data, ?2 = id). Returns the record as stored.
json insert_record(db::Connection& conn, db::Statement insert, std::string_view update_sql, json record);

// Writes a record back with `update_sql` (?1 = data, ?2 = id, checked bind).
void write_record(db::Connection& conn, std::string_view update_sql, uint64_t id, const json& record);

}  // namespace handlers::records
