/*
 * Checks updater --json output by writing each well-formed text to its own scratch file and
 * passing all of them to a single python3 run of check_json_schema.py against the installed
 * schema. Any checker output on failure becomes the problem text. checked_json_document parses a
 * document only when that check reports nothing.
 */
#include "JsonSchemaCheck.h"

#include <gtest/gtest.h>

#include <fstream>

#include "ProcessRunner.h"
#include "TestPaths.h"

namespace test_support {

std::string json_schema_problems(const std::string& text) { return json_schema_problems(std::vector<std::string>{text}); }

std::string json_schema_problems(const std::vector<std::string>& texts) {
    std::string problems;
    TemporaryDirectory scratch;
    std::vector<std::string> command = {
        "/usr/bin/python3", std::string(UPDATER_SOURCE_DIRECTORY) + "/tests/support/check_json_schema.py",
        std::string(UPDATER_SOURCE_DIRECTORY) + "/packaging/updater-output.schema.json"};
    for (size_t i = 0; i < texts.size(); ++i) {
        if (!nlohmann::json::accept(texts[i])) {
            problems += "not one JSON document:\n" + texts[i] + "\n";
            continue;
        }
        // A text that failed to parse gets no file, so the checker never sees it and its problem
        // is reported only once.
        command.push_back(scratch.file("document-" + std::to_string(i) + ".json"));
        std::ofstream(command.back()) << texts[i];
    }
    const ProcessResult checked = run_process(command);
    if (checked.exit_status != 0) problems += checked.out + checked.err;
    return problems;
}

nlohmann::json checked_json_document(const std::string& text) {
    const std::string problems = json_schema_problems(text);
    EXPECT_EQ(problems, "");
    // Returning an empty object lets the test go on after EXPECT_EQ has recorded the failure,
    // where parse would throw on text that is not JSON.
    if (!problems.empty()) return nlohmann::json::object();
    return nlohmann::json::parse(text);
}

}  // namespace test_support
