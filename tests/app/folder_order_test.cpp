// The app's folders in layers: the shell on top (start-up, frame loop, navigation, side effects), then the
// parts a person can name (pages, hosting, viewer), then what they draw and talk with (net, gui), then what
// those use (audio, recents). A header or source of app/<folder>/ includes only its own folder and folders of lower layers,
// so no arrow runs back up and no part reaches into a neighbour's state.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>

namespace qv::testing {
namespace {

namespace fs = std::filesystem;

const std::map<std::string, int> kAppLayers = {
    {"shell", 3}, {"pages", 2}, {"hosting", 2}, {"viewer", 2},
    {"net", 1},   {"gui", 1},   {"audio", 0},   {"recents", 0},
};

TEST(AppFolders, IncludeOnlyThemselvesAndLowerLayers) {
    const char* root = std::getenv("QV_TEST_SOURCE_DIR");
    ASSERT_NE(root, nullptr);
    const fs::path app = fs::path(root) / "app";
    static const std::regex include_line(R"(^\s*#\s*include\s*"app/([a-z0-9_]+)/)");
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(app)) {
        const auto ext = entry.path().extension();
        if (ext != ".cpp" && ext != ".hpp") continue;
        const std::string folder = entry.path().parent_path().filename().string();
        const auto own = kAppLayers.find(folder);
        ASSERT_NE(own, kAppLayers.end()) << "a folder of app/ without a layer: " << folder;
        ++files;
        std::ifstream in(entry.path());
        std::string line;
        std::smatch m;
        while (std::getline(in, line)) {
            if (!std::regex_search(line, m, include_line)) continue;
            const std::string to = m[1];
            if (to == folder) continue;
            const auto other = kAppLayers.find(to);
            ASSERT_NE(other, kAppLayers.end()) << line;
            EXPECT_LT(other->second, own->second) << entry.path().filename() << " includes " << to;
        }
    }
    EXPECT_GT(files, 40u);
}

}  // namespace
}  // namespace qv::testing
