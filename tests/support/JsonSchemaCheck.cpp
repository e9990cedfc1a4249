#include "JsonSchemaCheck.h"

#include <gtest/gtest.h>

#include <fstream>

#include "ProcessRunner.h"
#include "TestPaths.h"

namespace test_support {

std::string json_schema_problems(const std::string& text) {
    if (!nlohmann::json::accept(text)) return "not one JSON document:\n" + text;
    TemporaryDirectory scratch;
    const std::string path = scratch.file("document.json");
    std::ofstream(path) << text;
    const ProcessResult checked =
        run_process({"/usr/bin/python3", std::string(UPDATER_SOURCE_DIRECTORY) + "/tests/support/check_json_schema.py",
                     std::string(UPDATER_SOURCE_DIRECTORY) + "/packaging/updater-output.schema.json", path});
    if (checked.exit_status == 0) return "";
    return checked.out + checked.err + "in:\n" + text;
}

nlohmann::json checked_json_document(const std::string& text) {
    const std::string problems = json_schema_problems(text);
    EXPECT_EQ(problems, "");
    if (!problems.empty()) return nlohmann::json::object();
    return nlohmann::json::parse(text);
}

}  // namespace test_support
