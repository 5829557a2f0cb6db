#include "handlers/records.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "fsutil.hpp"
#include "handlers/params.hpp"
#include "json_text.hpp"
#include "rpc_error.hpp"
#include "validation.hpp"

namespace handlers::records {

std::optional<std::string> single_text(db::Connection& conn, std::string_view sql, uint64_t id) {
    auto st = conn.prepare(sql);
    st.bind_u64(1, id);
    if (!st.step()) return std::nullopt;
    return st.get_text(0);
}

namespace {
std::vector<std::string> collect(db::Statement& st) {
    std::vector<std::string> out;
    while (st.step()) out.push_back(st.get_text(0));
    return out;
}
}  // namespace

std::vector<std::string> text_list(db::Connection& conn, std::string_view sql) {
    auto st = conn.prepare(sql);
    return collect(st);
}

std::vector<std::string> text_list(db::Connection& conn, std::string_view sql, uint64_t id) {
    auto st = conn.prepare(sql);
    st.bind_u64(1, id);
    return collect(st);
}

std::optional<json> parse_record(const std::string& text) {
    json v = json::parse(text, nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    return v;
}

json parse_list(const std::vector<std::string>& texts, bool keep_bad) {
    json out = json::array();
    for (const auto& t : texts) {
        auto v = parse_record(t);
        if (v) out.push_back(std::move(*v));
        else if (keep_bad) out.push_back(nullptr);
    }
    return out;
}

namespace {
RpcError not_an_object(std::string_view what, uint64_t id) {
    return RpcError::internal(std::string(what) + " " + std::to_string(id) + ": stored data is not a JSON object");
}
}  // namespace

std::optional<json> read_object(db::Connection& conn, std::string_view sql, uint64_t id, std::string_view what) {
    auto text = single_text(conn, sql, id);
    if (!text) return std::nullopt;
    auto rec = parse_record(*text);
    if (!rec || !rec->is_object()) throw not_an_object(what, id);
    return rec;
}

std::string dump(const json& value) { return json_text::dump(value); }

std::string now_text() { return fsutil::utc_now_text(); }

json insert_record(db::Connection& conn, db::Statement insert, std::string_view update_sql, json record) {
    return insert_then_write(
        conn, [&](db::Connection&) { insert.run(); },
        [&](db::Connection& c, uint64_t id) {
            record["id"] = id;
            write_record(c, update_sql, id, record);
            return std::move(record);
        });
}

void write_record(db::Connection& conn, std::string_view update_sql, uint64_t id, const json& record) {
    conn.prepare(update_sql).bind(1, dump(record)).bind_u64(2, id).run();
}

// ---- stored records as answer elements ----

namespace {

constexpr size_t NOT_CANONICAL = std::string_view::npos;
// Deeper text is left to the parser; records are flat.
constexpr int MAX_DEPTH = 32;

bool lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Each skip_* returns the position after the value that starts at `i` when it is written as
// dump() writes it, NOT_CANONICAL otherwise.

// dump() escapes `"`, `\`, and the control characters: \b \t \n \f \r by name, the others
// as \u00xx in lower case; every other character is written as it is.
size_t skip_string(std::string_view s, size_t i) {
    // Only the bytes that end a plain run need a look of their own.
    for (++i; (i = json_text::plain_run_end(s, i)) < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '"') return i + 1;
        if (c < 0x20) return NOT_CANONICAL;
        if (c >= 0x80) {
            const size_t n = validation::utf8_sequence_length(s, i);
            if (n == 0) return NOT_CANONICAL;
            i += n - 1;
            continue;
        }
        if (c != '\\') continue;
        if (++i >= s.size()) return NOT_CANONICAL;
        const char e = s[i];
        if (e == '"' || e == '\\' || e == 'b' || e == 't' || e == 'n' || e == 'f' || e == 'r') continue;
        if (e != 'u' || i + 4 >= s.size() || s[i + 1] != '0' || s[i + 2] != '0' || (s[i + 3] != '0' && s[i + 3] != '1') ||
            !lower_hex(s[i + 4]))
            return NOT_CANONICAL;
        const int code = (s[i + 3] - '0') * 16 + (s[i + 4] <= '9' ? s[i + 4] - '0' : s[i + 4] - 'a' + 10);
        if (code == 0x08 || code == 0x09 || code == 0x0a || code == 0x0c || code == 0x0d) return NOT_CANONICAL;
        i += 4;
    }
    return NOT_CANONICAL;
}

// Integers only, and few enough digits that the parser keeps them integers; "-0" it writes as 0.
size_t skip_number(std::string_view s, size_t i) {
    const size_t start = i;
    if (s[i] == '-') ++i;
    const size_t digits = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    const size_t n = i - digits;
    if (n == 0 || n > 18 || (n > 1 && s[digits] == '0') || (s[start] == '-' && n == 1 && s[digits] == '0'))
        return NOT_CANONICAL;
    if (i < s.size() && (s[i] == '.' || s[i] == 'e' || s[i] == 'E')) return NOT_CANONICAL;
    return i;
}

size_t skip_value(std::string_view s, size_t i, int depth);

// Keys without escapes (so that their text orders as the keys do), strictly ascending.
size_t skip_object(std::string_view s, size_t i, int depth, std::vector<StoredRecord::Member>* out) {
    if (depth > MAX_DEPTH) return NOT_CANONICAL;
    ++i;
    if (i < s.size() && s[i] == '}') return i + 1;
    std::string_view previous;
    for (bool first = true;; first = false) {
        if (i >= s.size() || s[i] != '"') return NOT_CANONICAL;
        const size_t key_end = skip_string(s, i);
        if (key_end == NOT_CANONICAL) return NOT_CANONICAL;
        const std::string_view key = s.substr(i + 1, key_end - i - 2);
        if (key.find('\\') != std::string_view::npos || (!first && !(previous < key))) return NOT_CANONICAL;
        previous = key;
        if (key_end >= s.size() || s[key_end] != ':') return NOT_CANONICAL;
        const size_t value_end = skip_value(s, key_end + 1, depth);
        if (value_end == NOT_CANONICAL) return NOT_CANONICAL;
        if (out) out->push_back({i + 1, key.size(), key_end + 1, value_end - key_end - 1});
        if (value_end >= s.size()) return NOT_CANONICAL;
        if (s[value_end] == '}') return value_end + 1;
        if (s[value_end] != ',') return NOT_CANONICAL;
        i = value_end + 1;
    }
}

size_t skip_array(std::string_view s, size_t i, int depth) {
    if (depth > MAX_DEPTH) return NOT_CANONICAL;
    ++i;
    if (i < s.size() && s[i] == ']') return i + 1;
    for (;;) {
        const size_t end = skip_value(s, i, depth);
        if (end == NOT_CANONICAL || end >= s.size()) return NOT_CANONICAL;
        if (s[end] == ']') return end + 1;
        if (s[end] != ',') return NOT_CANONICAL;
        i = end + 1;
    }
}

size_t skip_value(std::string_view s, size_t i, int depth) {
    if (i >= s.size()) return NOT_CANONICAL;
    switch (s[i]) {
        case '"': return skip_string(s, i);
        case '{': return skip_object(s, i, depth + 1, nullptr);
        case '[': return skip_array(s, i, depth + 1);
        case 't': return s.compare(i, 4, "true") == 0 ? i + 4 : NOT_CANONICAL;
        case 'f': return s.compare(i, 5, "false") == 0 ? i + 5 : NOT_CANONICAL;
        case 'n': return s.compare(i, 4, "null") == 0 ? i + 4 : NOT_CANONICAL;
        default: return s[i] == '-' || (s[i] >= '0' && s[i] <= '9') ? skip_number(s, i) : NOT_CANONICAL;
    }
}

}  // namespace

StoredRecord::StoredRecord(std::string text) : text_(std::move(text)) {
    if (!scan()) parsed_ = parse_record(text_);
}

void StoredRecord::assign(std::string_view text) {
    text_.assign(text);
    parsed_.reset();
    if (!scan()) parsed_ = parse_record(text_);
}

void StoredRecord::assign(const db::Statement& row, int col) {
    if (row.column_type(col) != SQLITE_TEXT) (void)row.get_text_view(col);  // throws its type error
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(row.raw(), col));
    text_.assign(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(row.raw(), col)));
    parsed_.reset();
    if (scan()) return;
    (void)row.get_text_view(col);  // invalid UTF-8 fails the row as a strict read does
    parsed_ = parse_record(text_);
}

bool StoredRecord::place_of(std::string_view key, size_t& begin, size_t& end, Place& place) const {
    if (!written_) return false;
    const auto it =
        std::find_if(members_.begin(), members_.end(), [&](const Member& m) { return !(key_of(m) < key); });
    if (it != members_.end() && key_of(*it) == key) {
        begin = it->value;
        end = it->value + it->value_size;
        place = Place::Value;
    } else if (it != members_.end()) {
        begin = end = it->key - 1;  // its opening quote
        place = Place::Before;
    } else {
        begin = end = text_.size() - 1;  // the closing brace
        place = members_.empty() ? Place::Only : Place::After;
    }
    return true;
}

bool StoredRecord::scan() {
    const std::string_view s = text_;
    members_.clear();
    members_.reserve(16);  // a comment's record has about ten
    written_ = !s.empty() && s[0] == '{' && skip_object(s, 0, 1, &members_) == s.size();
    if (!written_) members_.clear();
    return written_;
}

const StoredRecord::Member* StoredRecord::member(std::string_view key) const {
    for (const auto& m : members_)
        if (key_of(m) == key) return &m;
    return nullptr;
}

bool StoredRecord::is_object() const { return written_ || (parsed_ && parsed_->is_object()); }

bool StoredRecord::is_deleted() const {
    if (written_) {
        const Member* m = member("deleted_at");
        return m && value_of(*m).front() == '"';
    }
    if (!parsed_ || !parsed_->is_object()) return false;
    auto it = parsed_->find("deleted_at");
    return it != parsed_->end() && it->is_string();
}

StoredRecord::Known StoredRecord::written_member(std::string_view key, std::string_view& value) const {
    if (!written_) return Known::No;
    const Member* m = member(key);
    if (!m) return Known::Absent;
    value = value_of(*m);
    return Known::Present;
}

std::optional<uint64_t> StoredRecord::id(std::string_view key) const {
    if (written_) {
        // As written, a number is an integer of at most 18 digits: unsigned unless it has a sign.
        const Member* m = member(key);
        const std::string_view v = m ? value_of(*m) : std::string_view();
        if (v.empty() || v.front() < '0' || v.front() > '9') return std::nullopt;
        uint64_t id = 0;
        for (char c : v) id = id * 10 + static_cast<uint64_t>(c - '0');  // at most 18 digits
        return id;
    }
    if (!parsed_ || !parsed_->is_object()) return std::nullopt;
    auto it = parsed_->find(key);
    return it == parsed_->end() ? std::nullopt : params::as_id(*it);
}

std::optional<json> StoredRecord::value(std::string_view key) const {
    std::string_view text;
    switch (written_member(key, text)) {
        case Known::Absent: return std::nullopt;
        case Known::Present: return json::parse(text.begin(), text.end());  // written as dump() writes it, so it parses
        case Known::No: break;
    }
    if (!parsed_ || !parsed_->is_object()) return std::nullopt;
    auto it = parsed_->find(key);
    if (it == parsed_->end()) return std::nullopt;
    return *it;
}

void StoredRecord::set(std::string_view key, const json& value) {
    if (!written_) {
        if (parsed_ && parsed_->is_object()) (*parsed_)[std::string(key)] = value;
        return;
    }
    const std::string value_text = dump(value);
    const size_t at = static_cast<size_t>(
        std::find_if(members_.begin(), members_.end(), [&](const Member& m) { return !(key_of(m) < key); }) -
        members_.begin());
    const bool replace = at < members_.size() && key_of(members_[at]) == key;
    // A key of plain ASCII dump() writes as it is, between quotes.
    const std::string key_text = replace                                         ? std::string()
                                 : json_text::plain_run_end(key, 0) == key.size() ? "\"" + std::string(key) + "\""
                                                                                  : dump(json(std::string(key)));
    const bool plain_key = replace || (key_text.size() == key.size() + 2 && key_text.compare(1, key.size(), key) == 0);
    // The text is changed where it is (its room is kept for the next record, see assign()).
    Member added{};
    size_t shift_from = at, old_end = 0, new_end = 0;  // members from shift_from on move by new_end - old_end
    if (replace) {
        Member& m = members_[at];
        old_end = m.value + m.value_size;
        new_end = m.value + value_text.size();
        text_.replace(m.value, m.value_size, value_text);
        m.value_size = value_text.size();
        ++shift_from;
    } else {
        // Before the first greater key (the opening quote precedes it), or before the closing brace.
        const bool last = at == members_.size();
        const size_t begin = last ? text_.size() - 1 : members_[at].key - 1;
        const size_t lead = last && !members_.empty() ? 1 : 0;  // the comma after the member before
        const size_t size = lead + key_text.size() + 1 + value_text.size() + (last ? 0 : 1);
        text_.insert(begin, size, ',');
        char* p = text_.data() + begin + lead;
        added.key = begin + lead + 1;
        added.key_size = key_text.size() - 2;
        p = std::copy(key_text.begin(), key_text.end(), p);
        *p++ = ':';
        added.value = added.key + added.key_size + 2;
        added.value_size = value_text.size();
        std::copy(value_text.begin(), value_text.end(), p);
        old_end = begin;
        new_end = begin + size;
    }
    // dump() writes a string, a boolean and null as the scan expects them; other values are checked.
    const bool plain_value = value.is_string() || value.is_boolean() || value.is_null() ||
                             skip_value(value_text, 0, 1) == value_text.size();
    if (!plain_key || !plain_value) {
        if (!scan()) parsed_ = parse_record(text_);
        return;
    }
    // Still as dump() writes it: the members after the change only moved.
    for (size_t i = shift_from; i < members_.size(); ++i) {
        members_[i].key = members_[i].key - old_end + new_end;
        members_[i].value = members_[i].value - old_end + new_end;
    }
    if (!replace) members_.insert(members_.begin() + static_cast<std::ptrdiff_t>(at), added);
}

std::string StoredRecord::text() const& { return written_ ? text_ : dump(parsed_.value_or(json())); }
std::string StoredRecord::text() && { return written_ ? std::move(text_) : dump(parsed_.value_or(json())); }

void StoredRecord::append_text(std::string& out) const {
    if (written_) out += text_;
    else out += text();
}

std::optional<StoredRecord> read_stored(db::Connection& conn, std::string_view sql, uint64_t id, std::string_view what) {
    auto text = single_text(conn, sql, id);
    if (!text) return std::nullopt;
    StoredRecord rec(std::move(*text));
    if (!rec.is_object()) throw not_an_object(what, id);
    return rec;
}

namespace {
// A page of up to about 4 MB is held in its first two blocks, taken from the heap: the allocator
// hands that memory out again already backed, where fresh pages cost a fault each, most of the
// cost of such a page. A longer one goes on in blocks mapped from the system, which are unmapped
// as soon as the answer holds their records, so that a page of many megabytes is never held twice
// nor left twice in the allocator's free lists.
constexpr size_t FIRST_BLOCK = 64 << 10;
constexpr size_t BLOCK = 4 << 20;
constexpr size_t HEAP_BLOCKS = 2;
}  // namespace

PageText::~PageText() {
    for (auto& b : blocks_) release(b);
}

void PageText::release(Block& b) {
    if (!b.data) return;
    if (b.mapped) ::munmap(b.data, b.room);
    else delete[] b.data;
    b.data = nullptr;
}

char* PageText::room_for(size_t size, std::uint32_t& block) {
    if (blocks_.empty() || blocks_.back().room - blocks_.back().size < size) {
        Block& b = blocks_.emplace_back();
        if (blocks_.size() == 1 && size <= FIRST_BLOCK) {
            b.data = new char[FIRST_BLOCK];
            b.room = FIRST_BLOCK;
        } else if (blocks_.size() <= HEAP_BLOCKS) {
            b.data = new char[std::max(size, BLOCK)];
            b.room = std::max(size, BLOCK);
        } else {
            const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
            const size_t room = (std::max(size, BLOCK) + page - 1) / page * page;
            void* p = ::mmap(nullptr, room, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED) {
                blocks_.pop_back();
                throw std::bad_alloc();
            }
            b.data = static_cast<char*>(p);
            b.room = room;
            b.mapped = true;
        }
    }
    block = static_cast<std::uint32_t>(blocks_.size() - 1);
    Block& b = blocks_.back();
    char* at = b.data + b.size;
    b.size += size;
    return at;
}

void PageText::add(const StoredRecord& record) {
    Element e;
    const std::string parsed_text = record.written_ ? std::string() : record.text();
    const std::string& text = record.written_ ? record.text_ : parsed_text;
    e.size = static_cast<std::uint32_t>(text.size());
    std::memcpy(room_for(text.size(), e.block), text.data(), text.size());
    e.begin = static_cast<std::uint32_t>(blocks_[e.block].size - text.size());
    elements_.push_back(e);
}

void PageText::add(const StoredRecord& record, std::string_view key, uint64_t id) {
    if (!record.is_object()) return add(record);
    if (key_text_.empty()) {
        key_ = key;
        key_text_ = dump(json(key_));
    }
    size_t cut = 0, cut_end = 0;
    StoredRecord::Place place{};
    if (!record.place_of(key_, cut, cut_end, place)) {
        Element e;
        e.kept = static_cast<std::int32_t>(kept_.size());
        e.late = true;
        e.id = id;
        kept_.push_back(record);
        elements_.push_back(e);
        return;
    }
    add(record);
    Element& e = elements_.back();
    e.late = true;
    e.id = id;
    e.place = place;
    e.cut = static_cast<std::uint32_t>(cut);
    e.cut_end = static_cast<std::uint32_t>(cut_end);
}

json PageText::take() && { return std::move(*this).take(Values(), std::string_view()); }

json PageText::take(const Values& values, std::string_view missing) && {
    const auto value_of = [&](const Element& e) {
        auto it = values.find(e.id);
        return it == values.end() ? missing : std::string_view(it->second);
    };
    // Records not as dump() writes them take their member as set() gives it, and are written now.
    std::vector<std::string> kept_texts(kept_.size());
    for (const auto& e : elements_) {
        if (e.kept < 0) continue;
        StoredRecord& rec = kept_[static_cast<size_t>(e.kept)];
        const std::string_view v = value_of(e);
        rec.set(key_, json::parse(v.begin(), v.end()));  // written by dump(), so it parses
        kept_texts[static_cast<size_t>(e.kept)] = rec.text();
    }
    const auto size_of = [&](const Element& e) {
        if (e.kept >= 0) return kept_texts[static_cast<size_t>(e.kept)].size();
        if (!e.late) return size_t{e.size};
        const size_t member = key_text_.size() + 1 + value_of(e).size();
        const size_t added = e.place == StoredRecord::Place::Value ? value_of(e).size()
                             : e.place == StoredRecord::Place::Only ? member
                                                                     : member + 1;
        return size_t{e.size} - (e.cut_end - e.cut) + added;
    };
    size_t total = 2 + (elements_.empty() ? 0 : elements_.size() - 1);
    for (const auto& e : elements_) total += size_of(e);

    std::string out;
    out.reserve(total + json_text::REPLY_ROOM);
    out += '[';
    const size_t n = elements_.size();
    std::optional<std::uint32_t> open_block;  // the block of the last record written
    for (size_t k = 0; k < n; ++k) {
        const Element& e = elements_[order_ == Order::Reversed ? n - 1 - k : k];
        if (k) out += ',';
        if (e.kept >= 0) {
            out += kept_texts[static_cast<size_t>(e.kept)];
            continue;
        }
        // A block's records are written one after another, so a record of another block means
        // that the one before is done.
        if (open_block && *open_block != e.block) release(blocks_[*open_block]);
        open_block = e.block;
        const std::string_view text(blocks_[e.block].data + e.begin, e.size);
        if (!e.late) {
            out += text;
            continue;
        }
        out += text.substr(0, e.cut);
        if (e.place == StoredRecord::Place::After) out += ',';
        if (e.place != StoredRecord::Place::Value) {
            out += key_text_;
            out += ':';
        }
        out += value_of(e);
        if (e.place == StoredRecord::Place::Before) out += ',';
        out += text.substr(e.cut_end);
    }
    out += ']';
    for (auto& b : blocks_) release(b);
    return json_text::prewritten(std::move(out));
}

json prewritten_array(const std::vector<StoredRecord>& records) {
    PageText page;
    for (const auto& r : records) page.add(r);
    return std::move(page).take();
}

}  // namespace handlers::records
