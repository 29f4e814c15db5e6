// The frame trace a test reads from a real window: one line per widget with its place and hover text, one
// line even for a label of several, written owner-only (a frame may show the computer's password).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "app/gui/ui_trace_file.hpp"
#include "tests/support/blackbox_support.hpp"
#include "tests/support/test_process.hpp"

namespace qv::testing {
namespace {

TEST(UiTraceFile, OneLinePerWidgetOwnerOnly) {
    TempDir dir;
    const auto path = dir.path() / "trace.txt";
    app::gui::UiTraceFile trace(path.string());
    app::gui::DrawnItem button;
    button.kind = "button";
    button.label = "Allow";
    button.rect = {10, 20, 80.25f, 48};
    trace.item(button);
    app::gui::DrawnItem icon;
    icon.kind = "icon_button";
    icon.label = "icon 6";
    icon.rect = {1, 2, 3, 4};
    trace.item(icon);
    trace.tooltip("Details:\tviewers");
    app::gui::DrawnItem label;
    label.kind = "label";
    label.label = "two\nlines";
    trace.item(label);
    trace.flush();
    EXPECT_EQ(read_file(path),
              "button\tAllow\t10.0\t20.0\t80.2\t48.0\n"
              "icon_button\ticon 6\t1.0\t2.0\t3.0\t4.0\tDetails: viewers\n"
              "label\ttwo lines\t0.0\t0.0\t0.0\t0.0\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The next frame's widgets replace the last's.
    trace.item(button);
    trace.flush();
    EXPECT_EQ(read_file(path), "button\tAllow\t10.0\t20.0\t80.2\t48.0\n");
}

}  // namespace
}  // namespace qv::testing
