// The host's modules in one direction. The rule: the modules below are ordered from the bottom up, and a
// header or source of host/<module>/ includes only headers of its own module, of modules earlier in the
// list, of common/ and of platform/ (host/main.cpp, the program's entry, may include any). And no parts
// (a header with its source) include each other round in a circle, inside a module or across modules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace qv::testing {
namespace {

namespace fs = std::filesystem;

// The position is the rank: lib is 0, p2p 12, core 13, server 15. A new module directory under
// host/ needs an entry here, or the first test fails.
const std::vector<std::string> kModuleOrder = {
    "lib",  "status",   "privacy", "input",    "convert", "video", "audio", "clipboard",
    "auth", "sessions", "files",   "approval", "p2p",     "core",  "web",   "server",
};

struct Include {
    std::string from_file;  // "core/dispatch.cpp"
    std::string to_part;    // "approval/operator"
};

fs::path host_dir() {
    const char* root = std::getenv("QV_TEST_SOURCE_DIR");
    return root ? fs::path(root) / "host" : fs::path();
}

// Every #include "host/..." of the modules' headers and sources.
std::vector<Include> host_includes(const fs::path& host) {
    // The group takes the path without .hpp: an include of "host/core/dispatch.hpp" yields
    // core/dispatch. A header directly in host/, or more than one directory down, does not match.
    static const std::regex include_line(R"(^\s*#\s*include\s*"host/([a-z0-9_]+/[a-z0-9_]+)\.hpp")");
    std::vector<Include> out;
    for (const auto& entry : fs::recursive_directory_iterator(host)) {
        const fs::path& p = entry.path();
        if (!entry.is_regular_file() || (p.extension() != ".cpp" && p.extension() != ".hpp")) continue;
        const fs::path relative = fs::relative(p, host);
        if (std::distance(relative.begin(), relative.end()) < 2) continue;  // host/main.cpp
        std::ifstream in(p);
        std::string line;
        std::smatch m;
        while (std::getline(in, line)) {
            if (std::regex_search(line, m, include_line)) out.push_back({relative.generic_string(), m[1].str()});
        }
    }
    return out;
}

std::string module_of(const std::string& path) { return path.substr(0, path.find('/')); }

// core/dispatch.cpp and core/dispatch.hpp both become core/dispatch, the form of to_part, so a
// header and its source are one node in the graph.
std::string part_of(const std::string& file) { return file.substr(0, file.rfind('.')); }

class ModuleOrder : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path host = host_dir();
        ASSERT_FALSE(host.empty()) << "QV_TEST_SOURCE_DIR is not set (run through ctest)";
        ASSERT_TRUE(fs::is_directory(host)) << host;
        includes_ = host_includes(host);
        // With no includes found, the order and circle tests would pass without checking anything.
        ASSERT_FALSE(includes_.empty());
        for (const auto& entry : fs::directory_iterator(host)) {
            if (entry.is_directory() && entry.path().filename() != "page") modules_.insert(entry.path().filename());
        }
    }

    std::vector<Include> includes_;
    std::set<std::string> modules_;
};

TEST_F(ModuleOrder, EveryModuleHasItsPlaceInTheOrder) {
    for (const auto& module : modules_) {
        EXPECT_NE(std::find(kModuleOrder.begin(), kModuleOrder.end(), module), kModuleOrder.end())
            << "host/" << module << " is not in the module order";
    }
}

TEST_F(ModuleOrder, ModulesIncludeOnlyThemselvesAndModulesBelow) {
    // A module missing from the list gets rank 16, past the end. p2p including core compares 13 >
    // 12 and is reported; core including p2p, or a module including itself, is not.
    const auto rank = [](const std::string& module) {
        return std::find(kModuleOrder.begin(), kModuleOrder.end(), module) - kModuleOrder.begin();
    };
    std::map<std::string, std::vector<std::string>> back_edges;  // "from -> to": the files
    for (const auto& include : includes_) {
        const std::string from = module_of(include.from_file);
        const std::string to = module_of(include.to_part);
        if (rank(to) > rank(from)) back_edges[from + " -> " + to].push_back(include.from_file);
    }
    for (const auto& [edge, files] : back_edges) {
        std::string where;
        for (const auto& f : files) where += " " + f;
        ADD_FAILURE() << "host module " << edge << " goes upwards, in:" << where;
    }
}

TEST_F(ModuleOrder, NoPartsIncludeEachOtherInACircle) {
    std::map<std::string, std::set<std::string>> edges;
    for (const auto& include : includes_) {
        const std::string from = part_of(include.from_file);
        // A source that includes its own header would otherwise be an edge from a part to itself.
        if (from != include.to_part) edges[from].insert(include.to_part);
    }
    // The strongly connected parts (Tarjan), each loop as its sorted parts.
    std::map<std::string, int> index, low;
    std::vector<std::string> stack;
    std::set<std::string> on_stack, loops;
    int next = 0;
    // A std::function, since the lambda has to call itself. index is the order of first visit, low
    // the smallest index found reachable among parts still on the stack. For a -> b -> a, a gets 0
    // and b 1, b's low falls to 0, and a pops both as one loop.
    std::function<void(const std::string&)> visit = [&](const std::string& v) {
        index[v] = low[v] = next++;
        stack.push_back(v);
        on_stack.insert(v);
        // edges[v] adds an empty set for a part that includes nothing. Inserting into a std::map
        // leaves references valid, so the recursion does not disturb this loop.
        for (const auto& w : edges[v]) {
            if (!index.contains(w)) {
                visit(w);
                low[v] = std::min(low[v], low[w]);
            } else if (on_stack.contains(w)) {
                // A visited part that has left the stack belongs to a finished group and cannot
                // close a circle through v.
                low[v] = std::min(low[v], index[w]);
            }
        }
        // v reaches an earlier part, so it stays on the stack for that part's group to pop.
        if (low[v] != index[v]) return;
        std::vector<std::string> loop;
        for (std::string w; w != v;) {
            w = stack.back();
            stack.pop_back();
            on_stack.erase(w);
            loop.push_back(w);
        }
        if (loop.size() < 2) return;
        std::sort(loop.begin(), loop.end());
        std::string text;
        for (const auto& part : loop) text += (text.empty() ? "" : " ") + part;
        loops.insert(text);
    };
    std::vector<std::string> parts;
    // The names are copied first because visit adds entries to edges.
    for (const auto& [part, to] : edges) parts.push_back(part);
    for (const auto& part : parts) {
        if (!index.contains(part)) visit(part);
    }
    for (const auto& loop : loops) ADD_FAILURE() << "these parts include each other in a circle: " << loop;
}

}  // namespace
}  // namespace qv::testing
