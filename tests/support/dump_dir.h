// Debug dumps switched on for a whole test process. TALVO_DUMP_DIR is latched
// at the first dump_enabled call, so a global test environment sets it before
// any test runs:
//
//   const auto* const g_env = talvo::test::enable_dumps("dumps");
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace talvo::test {

// Registers the environment; dumps go to `subdir` of a fresh temp folder (the
// folder itself when empty).
testing::Environment* enable_dumps(const std::string& subdir = "");

// The process's temp folder (valid while tests run) and the dump folder.
const TempDir& dump_temp_dir();
std::filesystem::path dump_path();
// What the first dump_enabled call wrote to stderr.
const std::string& dump_enable_output();
// The floats of the dump "<name>.f32" in the dump folder; empty when absent.
std::vector<float> read_dump(const std::string& name);

}  // namespace talvo::test
