#include "handlers/records.hpp"

#include "fsutil.hpp"
#include "rpc_error.hpp"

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

std::optional<json> read_object(db::Connection& conn, std::string_view sql, uint64_t id, std::string_view what) {
    auto text = single_text(conn, sql, id);
    if (!text) return std::nullopt;
    auto rec = parse_record(*text);
    if (!rec || !rec->is_object())
        throw RpcError::internal(std::string(what) + " " + std::to_string(id) + ": stored data is not a JSON object");
    return rec;
}

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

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

}  // namespace handlers::records
