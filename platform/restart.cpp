/*
 * Resolves a /proc exe link to a file path and starts that path as a new process. The restarter
 * keeps only the link and resolves it at each restart, so a file replaced in the meantime is the
 * one started.
 */
#include "platform/restart.hpp"

#include <filesystem>
#include <system_error>

#include "platform/programs.hpp"

namespace qv::platform {

namespace {

constexpr std::string_view kDeleted = " (deleted)";

class LinkRestarter final : public SelfRestarter {
public:
    explicit LinkRestarter(std::string link) : link_(std::move(link)) {}

    common::Expected<void> restart_self() override {
        auto program = program_of_link(link_);
        if (!program) return std::move(program).error();
        // The new process outlives this one: its output goes where this process's went.
        return start_program({*program}, false);
    }

private:
    std::string link_;
};

}  // namespace

common::Expected<std::string> program_of_link(const std::string& link) {
    std::error_code ec;
    std::string path = std::filesystem::read_symlink(link, ec).string();
    if (ec) return common::Error("cannot find this program's file", common::Error(ec.message()));
    // For "/opt/app (deleted)", 18 characters, the last 10 go and "/opt/app" is left.
    if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
    return path;
}

common::Expected<std::string> own_executable() { return program_of_link("/proc/self/exe"); }

std::unique_ptr<SelfRestarter> self_restarter(std::string link) {
    return std::make_unique<LinkRestarter>(std::move(link));
}

}  // namespace qv::platform
