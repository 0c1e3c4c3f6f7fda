// The API description (docs/api.yaml) lists exactly the routes of the
// route table.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

#include "api/routes.h"

TEST(ApiDescription, ListsEveryRouteOfTheTableAndNoOther) {
    std::ifstream in(QRLO_SOURCE_DIR "/docs/api.yaml");
    ASSERT_TRUE(in.good());
    std::set<std::string> documented;
    std::string line;
    bool in_paths = false;
    while (std::getline(in, line)) {
        if (line == "paths:") {
            in_paths = true;
            continue;
        }
        if (in_paths && !line.empty() && line[0] != ' ') break;  // the next top-level key
        // "  /route:" at the paths' own indentation.
        if (in_paths && line.rfind("  /", 0) == 0 && line.back() == ':') {
            EXPECT_TRUE(documented.insert(line.substr(2, line.size() - 3)).second) << "listed twice: " << line;
        }
    }
    std::set<std::string> table;
    for (const auto& row : api_route_table) table.insert(row.path);
    for (const auto& p : table) EXPECT_TRUE(documented.count(p)) << "not described: " << p;
    for (const auto& p : documented) EXPECT_TRUE(table.count(p)) << "not a route: " << p;
    EXPECT_EQ(table.size(), static_cast<size_t>(k_route_count));
}
