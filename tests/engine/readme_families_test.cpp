// The README's table of architectures names exactly the families built in, so
// it cannot go stale when a family is added or removed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "arch.h"

namespace {

// First cells of the README table rows that hold a `name` in backticks.
std::set<std::string> readme_table_names(const std::filesystem::path& path) {
    std::ifstream in(path);
    EXPECT_TRUE(in) << "cannot read " << path.string();
    const std::regex row(R"(^\| `([a-z0-9_]+)` \|)");
    std::set<std::string> names;
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
        if (std::regex_search(line, m, row)) names.insert(m[1]);
    }
    return names;
}

TEST(ReadmeFamilies, TableMatchesTheRegistry) {
    const std::vector<std::string> built = talvo::built_in_arch_names();
    ASSERT_EQ(built.size(), 21u);
    const std::set<std::string> listed =
        readme_table_names(std::filesystem::path(TALVO_TEST_SOURCE_DIR) / "README.md");
    for (const std::string& name : built) {
        EXPECT_TRUE(listed.count(name)) << name << " is built in but missing from README.md";
        EXPECT_NE(talvo::find_arch_ops(name.c_str()), nullptr) << name;
    }
    for (const std::string& name : listed) {
        EXPECT_NE(std::find(built.begin(), built.end(), name), built.end())
            << name << " is in README.md's table but not built in";
    }
}

}  // namespace
