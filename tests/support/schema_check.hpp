#pragma once
// Checks JSON values against the JSON Schema subset the served OpenRPC document uses: type (a name or
// a list of names, "null" among them for a nullable field), enum, properties, required,
// additionalProperties, items, oneOf/anyOf/allOf and "#/..." $refs into the document. A keyword it
// does not know is reported as a mismatch, so a schema the check cannot read never passes unread.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace th {

// The first place where `value` breaks `schema` ("$.members[2].status: null is not string"), or
// nullopt when it conforms. `$ref`s resolve against `doc`.
std::optional<std::string> schema_mismatch(const nlohmann::json& value, const nlohmann::json& schema,
                                           const nlohmann::json& doc);

// The same for the result of `method` against that method's result schema in the OpenRPC `doc`; a
// method the document does not list is a mismatch too.
std::optional<std::string> result_mismatch(const nlohmann::json& doc, const std::string& method,
                                           const nlohmann::json& result);

}  // namespace th
