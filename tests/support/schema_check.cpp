#include "support/schema_check.hpp"

#include <set>

namespace th {

namespace {

using json = nlohmann::json;

bool has_type(const json& v, const std::string& t) {
    if (t == "null") return v.is_null();
    if (t == "boolean") return v.is_boolean();
    if (t == "integer") return v.is_number_integer();
    if (t == "number") return v.is_number();
    if (t == "string") return v.is_string();
    if (t == "array") return v.is_array();
    if (t == "object") return v.is_object();
    return false;
}

std::string brief(const json& v) {
    std::string s = v.dump(-1, ' ', false, json::error_handler_t::replace);
    return s.size() > 60 ? s.substr(0, 57) + "..." : s;
}

// Keywords that only describe: they never make a value wrong.
const std::set<std::string> kAnnotations = {"description", "title", "default", "examples", "$comment"};

std::optional<std::string> check(const json& v, const json& s, const json& doc, const std::string& at, int depth) {
    if (depth > 64) return at + ": $ref chain too deep";
    if (s.is_boolean()) return s.get<bool>() ? std::nullopt : std::optional<std::string>(at + ": nothing allowed");
    if (!s.is_object()) return at + ": schema is not an object";
    for (auto it = s.begin(); it != s.end(); ++it) {
        const std::string& k = it.key();
        const json& kv = it.value();
        if (kAnnotations.count(k)) continue;
        if (k == "$ref") {
            const std::string ref = kv.get<std::string>();
            if (ref.rfind("#/", 0) != 0) return at + ": $ref " + ref + " is not local";
            const json::json_pointer ptr(ref.substr(1));
            if (!doc.contains(ptr)) return at + ": $ref " + ref + " does not resolve";
            if (auto e = check(v, doc.at(ptr), doc, at, depth + 1)) return e;
        } else if (k == "type") {
            bool ok = false;
            std::string names;
            for (const auto& t : kv.is_array() ? kv : json::array({kv})) {
                ok = ok || has_type(v, t.get<std::string>());
                names += (names.empty() ? "" : " or ") + t.get<std::string>();
            }
            if (!ok) return at + ": " + brief(v) + " is not " + names;
        } else if (k == "enum") {
            bool ok = false;
            for (const auto& e : kv) ok = ok || e == v;
            if (!ok) return at + ": " + brief(v) + " is not one of " + brief(kv);
        } else if (k == "properties") {
            if (!v.is_object()) continue;
            for (auto p = kv.begin(); p != kv.end(); ++p) {
                auto f = v.find(p.key());
                if (f == v.end()) continue;
                if (auto e = check(*f, p.value(), doc, at + "." + p.key(), depth)) return e;
            }
        } else if (k == "required") {
            if (!v.is_object()) continue;
            for (const auto& name : kv)
                if (!v.contains(name.get<std::string>())) return at + ": lacks " + name.get<std::string>();
        } else if (k == "additionalProperties") {
            if (!v.is_object()) continue;
            const json* props = s.contains("properties") ? &s.at("properties") : nullptr;
            for (auto f = v.begin(); f != v.end(); ++f) {
                if (props && props->contains(f.key())) continue;
                if (auto e = check(f.value(), kv, doc, at + "." + f.key(), depth)) return e;
            }
        } else if (k == "items") {
            if (!v.is_array()) continue;
            for (size_t i = 0; i < v.size(); ++i)
                if (auto e = check(v[i], kv, doc, at + "[" + std::to_string(i) + "]", depth)) return e;
        } else if (k == "oneOf" || k == "anyOf") {
            size_t matched = 0;
            std::string last;
            for (const auto& alt : kv) {
                auto e = check(v, alt, doc, at, depth);
                if (!e) ++matched;
                else last = *e;
            }
            if (matched == 0) return at + ": matches none of " + k + " (" + last + ")";
            if (k == "oneOf" && matched > 1) return at + ": matches " + std::to_string(matched) + " of oneOf";
        } else if (k == "allOf") {
            for (const auto& part : kv)
                if (auto e = check(v, part, doc, at, depth)) return e;
        } else {
            return at + ": schema keyword '" + k + "' is not checked";
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> schema_mismatch(const json& value, const json& schema, const json& doc) {
    return check(value, schema, doc, "$", 0);
}

std::optional<std::string> result_mismatch(const json& doc, const std::string& method, const json& result) {
    auto methods = doc.find("methods");
    if (methods == doc.end() || !methods->is_array()) return "the document lists no methods";
    for (const auto& m : *methods) {
        if (m.value("name", "") != method) continue;
        auto r = m.find("result");
        if (r == m.end() || !r->contains("schema")) return method + ": no result schema";
        if (auto e = schema_mismatch(result, r->at("schema"), doc)) return method + " result " + *e;
        return std::nullopt;
    }
    return method + ": not in the document";
}

}  // namespace th
