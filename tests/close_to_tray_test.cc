/*
 * Tests what happens when the main window is asked to close. The window hides and the close is
 * prevented; on the first close a marker file is written in the app data folder and a tray
 * notification is shown. A recording window system logs each request as text, can be told which
 * calls fail and supplies the data folder, so the tests read that log and the marker file. The
 * marker is what stops the hint from repeating, so the tests vary whether it exists and whether it
 * can be written. The last test checks how the app data folder is found from XDG_DATA_HOME and
 * HOME.
 */
#include "fakes/recording_window_system.h"
#include "shell/close_to_tray.h"
#include "support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sstream>

namespace quarvane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::RecordingWindowSystem;
using testing::TempDir;

// The log line the recording system writes for the notification: "notify", the title, a bar, then
// the body.
std::string const Hint = "notify Quarvane Uploader|Still running in the tray. Click the tray icon to reopen "
                         "\xE2\x80\x94 right-click \xE2\x86\x92 Quit to exit.";

std::string read_file(std::filesystem::path const& path) {
    std::ifstream in{path, std::ios::binary};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(TrayHint, BodyIsNinetyBytesWithAnEmDashAndAnArrow) {
    EXPECT_EQ(TrayHintBody.size(), 90u);
    EXPECT_EQ(TrayHintBody,
              "Still running in the tray. Click the tray icon to reopen \xE2\x80\x94 right-click "
              "\xE2\x86\x92 Quit to exit.");
    EXPECT_EQ(TrayHintTitle, "Quarvane Uploader");
}

TEST(HandleWindowEvent, FirstCloseHidesWritesTheMarkerAndShowsTheHint) {
    TempDir temp;
    RecordingWindowSystem system;
    system.data_dir = temp.path() / "data" / "com.quarvane.uploader";
    handle_window_event(system, Window{"main"}, system.close_request());
    EXPECT_THAT(system.requests, ElementsAre("hide main", "prevent-close", Hint));
    EXPECT_EQ(read_file(system.data_dir / "tray-hint-shown"), "1");
    // The app folder and its parent are both created with owner-only permissions, 0700.
    for (auto const& folder : {system.data_dir, system.data_dir.parent_path()})
        EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms::owner_all) << folder;

    system.requests.clear();
    // The marker now exists, so a second close hides the window without the hint.
    handle_window_event(system, Window{"main"}, system.close_request());
    EXPECT_THAT(system.requests, ElementsAre("hide main", "prevent-close"));
}

TEST(HandleWindowEvent, ADeletedMarkerBringsTheHintBack) {
    TempDir temp;
    RecordingWindowSystem system;
    system.data_dir = temp.path();
    handle_window_event(system, Window{"main"}, system.close_request());
    // Only the marker's presence is remembered: once it is removed, the next close hints again.
    std::filesystem::remove(temp.path() / "tray-hint-shown");
    system.requests.clear();
    handle_window_event(system, Window{"main"}, system.close_request());
    EXPECT_THAT(system.requests, ElementsAre("hide main", "prevent-close", Hint));
}

TEST(HandleWindowEvent, AFolderNamedLikeTheMarkerCountsAsTheMarker) {
    TempDir temp;
    // Only existence is checked, so a folder with the marker's name counts as the marker.
    std::filesystem::create_directories(temp.path() / "tray-hint-shown");
    RecordingWindowSystem system;
    system.data_dir = temp.path();
    handle_window_event(system, Window{"main"}, system.close_request());
    EXPECT_THAT(system.requests, ElementsAre("hide main", "prevent-close"));
}

TEST(HandleWindowEvent, AnUncreatableFolderStillHidesAndHintsEveryTime) {
    TempDir temp;
    // A file where a folder should be makes folder creation fail. The marker can't be written, so
    // the hint comes back on every close.
    auto const blocker = temp.write("not-a-folder", "x");
    RecordingWindowSystem system;
    system.data_dir = blocker / "com.quarvane.uploader";
    for (int close = 0; close < 2; ++close) {
        system.requests.clear();
        handle_window_event(system, Window{"main"}, system.close_request());
        EXPECT_THAT(system.requests, ElementsAre("hide main", "prevent-close", Hint));
    }
    EXPECT_FALSE(std::filesystem::exists(system.data_dir));
}

TEST(HandleWindowEvent, NoDataFolderMeansNoHint) {
    RecordingWindowSystem system;
    // When app_data_dir fails, there is nowhere to record the marker, and the hint is skipped
    // entirely, unlike the uncreatable case above.
    system.failing = {"app_data_dir"};
    handle_window_event(system, Window{"main"}, system.close_request());
    EXPECT_THAT(system.requests, ElementsAre("hide main", "prevent-close"));
}

TEST(HandleWindowEvent, FailedHideAndNotificationAreDropped) {
    TempDir temp;
    RecordingWindowSystem system;
    system.data_dir = temp.path();
    // Failed hide and notify calls are logged but don't stop the later steps, and the marker is
    // still written.
    system.failing = {"window_hide", "notification_show"};
    handle_window_event(system, Window{"main"}, system.close_request());
    EXPECT_THAT(system.requests, ElementsAre("hide main (failed)", "prevent-close", Hint + " (failed)"));
    EXPECT_EQ(read_file(temp.path() / "tray-hint-shown"), "1");
}

TEST(HandleWindowEvent, OtherEventsChangeNothing) {
    using Kind = WindowEvent::Kind;
    TempDir temp;
    // Every kind other than a close request leaves no requests and writes no marker.
    for (auto kind : {Kind::Destroyed, Kind::Resized, Kind::Moved, Kind::Focused, Kind::ScaleFactorChanged,
                      Kind::Other}) {
        RecordingWindowSystem system;
        system.data_dir = temp.path();
        auto event = system.close_request();
        event.kind = kind;
        handle_window_event(system, Window{"main"}, event);
        EXPECT_THAT(system.requests, IsEmpty());
    }
    EXPECT_FALSE(std::filesystem::exists(temp.path() / "tray-hint-shown"));
}

// Sets or removes an environment variable for one test and puts it back afterwards.
class ScopedVariable {
  public:
    // The old value is copied out before the variable changes, because setenv and unsetenv can
    // invalidate the pointer getenv returned.
    ScopedVariable(char const* name, char const* value) : m_name{name} {
        if (char const* old = std::getenv(name))
            m_old = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedVariable() {
        if (m_old)
            setenv(m_name.c_str(), m_old->c_str(), 1);
        else
            unsetenv(m_name.c_str());
    }

  private:
    std::string m_name;
    std::optional<std::string> m_old;
};

TEST(AppDataDir, FollowsTheXdgRule) {
    struct Row {
        char const* data_home;
        char const* home;
        char const* want;
    };
    // XDG_DATA_HOME is used only when it holds an absolute path; otherwise the folder falls under
    // HOME/.local/share, and with HOME unset or empty there is no folder.
    Row const rows[] = {
        {"/srv/data", "/home/ann", "/srv/data/com.quarvane.uploader"},
        {nullptr, "/home/ann", "/home/ann/.local/share/com.quarvane.uploader"},
        {"", "/home/ann", "/home/ann/.local/share/com.quarvane.uploader"},
        {"relative/data", "/home/ann", "/home/ann/.local/share/com.quarvane.uploader"},
        {nullptr, nullptr, nullptr},
        {nullptr, "", nullptr},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(std::string{row.data_home ? row.data_home : "(unset)"} + " " +
                     (row.home ? row.home : "(unset)"));
        ScopedVariable data_home{"XDG_DATA_HOME", row.data_home};
        ScopedVariable home{"HOME", row.home};
        auto folder = app_data_dir_for("com.quarvane.uploader");
        if (row.want) {
            ASSERT_TRUE(folder) << folder.error_text();
            EXPECT_EQ(folder->string(), row.want);
        } else {
            EXPECT_FALSE(folder);
        }
    }
}

} // namespace
} // namespace quarvane
