// Every document the tool writes with --json is checked against the schema it is installed with
// (packaging/updater-output.schema.json), by python3-jsonschema, and parsed with nlohmann-json.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace test_support {

// What is wrong with the text as an updater --json document: not one JSON document, or not what the
// schema allows; empty when nothing is.
std::string json_schema_problems(const std::string& text);
// The same for several documents at once (one run of the checker, which takes a while to start).
std::string json_schema_problems(const std::vector<std::string>& texts);

// The document; a test failure (and an empty object) when json_schema_problems finds anything.
nlohmann::json checked_json_document(const std::string& text);

}  // namespace test_support
