/*
 * Tests placement, showing and the tray and menu event handling against RecordingWindowSystem, a
 * fake that records window-system calls as text lines, adds "(failed)" to calls named in
 * `failing`, and answers queries from fields such as monitors, current, visible and tray_rect.
 * Each test sets those fields, calls one entry point and compares the recorded lines in order. The
 * expected moves match a 420 × 620 window kept 12 px inside a monitor's work area, so most
 * positions can be checked by hand from the monitors below.
 */
#include "fakes/recording_window_system.h"
#include "shell/tray.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quarvane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::RecordingWindowSystem;

// 1920 x 1080 at the origin with a 40 px taskbar at the bottom.
Monitor const BottomTaskbar{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}};
// A second monitor to the left of it, its taskbar at the bottom too.
Monitor const LeftMonitor{{-1280, 0, 1280, 1024}, {-1280, 0, 1280, 984}};
// A third monitor to the right of the first, 1280 × 1024 from x 1920, used where the tray icon
// sits on it.
Monitor const RightMonitor{{1920, 0, 1280, 1024}, {1920, 0, 1280, 984}};

TEST(MainWindowPosition, GoesToTheCornerNextToTheTaskbar) {
    struct Row {
        char const* name;
        Monitor monitor;
        PhysicalPosition want;
    };
    // The rows expect the window 12 px from the work area's edges on the taskbar's side, and at
    // the right and bottom otherwise: a bottom taskbar gives 1920 − 420 − 12 = 1488 and 1040 − 620
    // − 12 = 408, a top one 40 + 12 = 52. The last row shows no clamping: 400 − 420 − 12 = −32.
    Row const rows[] = {
        {"taskbar at the bottom", {{0, 0, 1920, 1080}, {0, 0, 1920, 1040}}, {1488, 408}},
        {"taskbar at the top", {{0, 0, 1920, 1080}, {0, 40, 1920, 1040}}, {1488, 52}},
        {"taskbar at the left", {{0, 0, 1920, 1080}, {60, 0, 1860, 1080}}, {72, 448}},
        {"taskbar at the right", {{0, 0, 1920, 1080}, {0, 0, 1860, 1080}}, {1428, 448}},
        {"no taskbar", {{0, 0, 1920, 1080}, {0, 0, 1920, 1080}}, {1488, 448}},
        {"monitor at negative x", {{-1280, 0, 1280, 1024}, {-1280, 0, 1280, 984}}, {-432, 352}},
        {"negative monitor, taskbar left", {{-1280, 0, 1280, 1024}, {-1220, 0, 1220, 1024}}, {-1208, 392}},
        {"monitor above, taskbar top", {{0, -1080, 1920, 1080}, {0, -1040, 1920, 1040}}, {1488, -1028}},
        {"window larger than the work area", {{0, 0, 400, 600}, {0, 0, 400, 600}}, {-32, -32}},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // The window size is passed in here; the other tests get it through the window_outer_size
        // query.
        EXPECT_EQ(main_window_position(row.monitor, {420, 620}), row.want);
    }
}

TEST(PlaceMainWindow, TheAnchorChoosesTheMonitor) {
    RecordingWindowSystem system;
    system.monitors = {BottomTaskbar, LeftMonitor};
    // The anchor (−100.5, 1000) lies on LeftMonitor, whose work area gives −1280 + 1280 − 420 − 12
    // = −432 and 984 − 620 − 12 = 352, though the window's current monitor would be index 0.
    place_main_window(system, PhysicalPoint{-100.5, 1000});
    EXPECT_THAT(system.requests, ElementsAre("move main -432 352"));
}

TEST(PlaceMainWindow, FallsBackToTheCurrentMonitor) {
    struct Row {
        char const* name;
        std::optional<PhysicalPoint> anchor;
        std::set<std::string> failing;
    };
    // No row gets a monitor from the anchor, so placement uses current monitor 1, BottomTaskbar,
    // and lands at 1488 408.
    Row const rows[] = {
        {"no anchor", std::nullopt, {}},
        {"anchor on no monitor", PhysicalPoint{5000, 5000}, {}},
        {"monitor query fails", PhysicalPoint{-100, 100}, {"monitor_from_point"}},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        RecordingWindowSystem system;
        system.monitors = {LeftMonitor, BottomTaskbar};
        system.current = 1;
        system.failing = row.failing;
        place_main_window(system, row.anchor);
        EXPECT_THAT(system.requests, ElementsAre("move main 1488 408"));
    }
}

TEST(PlaceMainWindow, StopsWithoutWindowSizeOrMonitor) {
    struct Row {
        char const* name;
        bool window_exists;
        std::size_t current;
        std::set<std::string> failing;
    };
    // Each row takes away the window, its size or its monitor; placement must then request
    // nothing, not even a move to some default.
    Row const rows[] = {
        {"no window", false, 0, {}},
        {"outer size fails", true, 0, {"window_outer_size"}},
        {"window on no monitor", true, 5, {}},
        {"current monitor fails", true, 0, {"current_monitor"}},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        RecordingWindowSystem system;
        system.window_exists = row.window_exists;
        system.current = row.current;
        system.failing = row.failing;
        place_main_window(system, std::nullopt);
        EXPECT_THAT(system.requests, IsEmpty());
    }
}

// The icon's centre picks the monitor: physical (2000, 1000, 24, 24) has centre (2012, 1012) on
// RightMonitor, giving 1920 + 1280 − 420 − 12 = 2768 and 352. Logical rows are multiplied by the
// scale first; when the scale query fails they are used as at scale 1, so centre (1006, 506) falls
// on BottomTaskbar.
TEST(ShowMainWindow, AnchorsAtTheCentreOfTheTrayIconInPhysicalPixels) {
    struct Row {
        char const* name;
        TrayRect rect;
        double scale;
        std::set<std::string> failing;
        char const* want_move;
    };
    // The logical rectangle lies on the right monitor only once it is scaled.
    Row const rows[] = {
        {"physical rectangle",
         {TrayRect::Units::Physical, 2000, 1000, 24, 24},
         2.0,
         {},
         "move main 2768 352"},
        {"logical rectangle", {TrayRect::Units::Logical, 1000, 500, 12, 12}, 2.0, {}, "move main 2768 352"},
        {"logical, scale query fails",
         {TrayRect::Units::Logical, 1000, 500, 12, 12},
         2.0,
         {"window_scale_factor"},
         "move main 1488 408"},
        {"logical at scale 1", {TrayRect::Units::Logical, 1000, 500, 12, 12}, 1.0, {}, "move main 1488 408"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        RecordingWindowSystem system;
        system.monitors = {BottomTaskbar, RightMonitor};
        // Managing the tray gives show_main_window an icon to ask for its rectangle; that call's
        // own request is cleared so that only the showing steps are compared.
        system.manage_tray(TrayHandle{1});
        system.requests.clear();
        system.tray_rect = row.rect;
        system.scale_factor = row.scale;
        system.failing = row.failing;
        show_main_window(system);
        EXPECT_THAT(system.requests,
                    ElementsAre(row.want_move, "show main", "unminimize main", "focus main"));
    }
}

TEST(ShowMainWindow, WithoutTheIconsRectangleUsesTheWindowsMonitor) {
    struct Row {
        char const* name;
        bool tray;
        std::set<std::string> failing;
    };
    Row const rows[] = {
        {"no tray kept", false, {}},
        {"no rectangle", true, {}},
        {"rectangle query fails", true, {"tray_icon_rect"}},
    };
    // Without an icon rectangle the window's current monitor, LeftMonitor at index 1, decides,
    // giving −432 352.
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        RecordingWindowSystem system;
        system.monitors = {BottomTaskbar, LeftMonitor};
        system.current = 1;
        if (row.tray)
            system.manage_tray(TrayHandle{1});
        system.requests.clear();
        system.failing = row.failing;
        show_main_window(system);
        EXPECT_THAT(system.requests,
                    ElementsAre("move main -432 352", "show main", "unminimize main", "focus main"));
    }
}

TEST(ShowMainWindow, TriesEveryStepWhateverFails) {
    RecordingWindowSystem system;
    // Every action fails, yet each of the four is still requested in order; a failure does not
    // stop the steps after it.
    system.failing = {"window_set_position", "window_show", "window_unminimize", "window_set_focus"};
    show_main_window(system);
    EXPECT_THAT(system.requests, ElementsAre("move main 1488 408 (failed)", "show main (failed)",
                                             "unminimize main (failed)", "focus main (failed)"));
}

TEST(ShowMainWindow, DoesNothingWithoutTheWindow) {
    RecordingWindowSystem system;
    system.window_exists = false;
    show_main_window(system);
    EXPECT_THAT(system.requests, IsEmpty());
}

// The default point (1800, 1060) lies on BottomTaskbar inside its taskbar strip, below the work
// area that ends at y 1040.
TrayEvent click(MouseButton button, ButtonState state, PhysicalPoint at = {1800, 1060}) {
    return TrayEvent{TrayEvent::Kind::Click, button, state, at, {}};
}

TEST(HandleTrayEvent, OnlyTheLeftButtonsReleaseActs) {
    struct Row {
        char const* name;
        TrayEvent event;
    };
    Row const rows[] = {
        {"left press", click(MouseButton::Left, ButtonState::Down)},
        {"right press", click(MouseButton::Right, ButtonState::Down)},
        {"right release", click(MouseButton::Right, ButtonState::Up)},
        {"middle release", click(MouseButton::Middle, ButtonState::Up)},
        {"double click",
         {TrayEvent::Kind::DoubleClick, MouseButton::Left, ButtonState::Up, {1800, 1060}, {}}},
        {"enter", {TrayEvent::Kind::Enter, MouseButton::Left, ButtonState::Up, {1800, 1060}, {}}},
        {"move", {TrayEvent::Kind::Move, MouseButton::Left, ButtonState::Up, {1800, 1060}, {}}},
        {"leave", {TrayEvent::Kind::Leave, MouseButton::Left, ButtonState::Up, {1800, 1060}, {}}},
    };
    // Every event that must not act is tried with the window both visible and hidden; none may
    // request anything or change visibility.
    for (bool visible : {false, true}) {
        for (auto const& row : rows) {
            SCOPED_TRACE(std::string{row.name} + (visible ? ", visible" : ", hidden"));
            RecordingWindowSystem system;
            system.visible = visible;
            handle_tray_event(system, row.event);
            EXPECT_THAT(system.requests, IsEmpty());
            EXPECT_EQ(system.visible, visible);
        }
    }
}

TEST(HandleTrayEvent, ReleaseWhileVisibleHidesWithoutMoving) {
    RecordingWindowSystem system;
    system.visible = true;
    handle_tray_event(system, click(MouseButton::Left, ButtonState::Up));
    EXPECT_THAT(system.requests, ElementsAre("hide main"));
}

TEST(HandleTrayEvent, ReleaseWhileHiddenPlacesAndShows) {
    RecordingWindowSystem system;
    system.manage_tray(TrayHandle{1});
    system.requests.clear();
    system.tray_rect = TrayRect{TrayRect::Units::Physical, 1880, 1050, 24, 24};
    // Two moves are expected, one for the click and one inside the showing steps; the click (1800,
    // 1060) and the icon's centre (1892, 1062) lie on the same monitor, so both give 1488 408.
    handle_tray_event(system, click(MouseButton::Left, ButtonState::Up));
    EXPECT_THAT(system.requests, ElementsAre("move main 1488 408", "move main 1488 408", "show main",
                                             "unminimize main", "focus main"));
}

TEST(HandleTrayEvent, TheClicksMonitorServesWhenTheIconCannotSayWhereItIs) {
    RecordingWindowSystem system;
    system.monitors = {BottomTaskbar, LeftMonitor};
    // The click at (−10, 1000) lies on LeftMonitor and no tray is managed, so both moves give −432
    // 352.
    handle_tray_event(system, click(MouseButton::Left, ButtonState::Up, {-10, 1000}));
    EXPECT_THAT(system.requests, ElementsAre("move main -432 352", "move main -432 352", "show main",
                                             "unminimize main", "focus main"));
}

TEST(HandleTrayEvent, AFailedVisibilityQueryCountsAsHidden) {
    RecordingWindowSystem system;
    system.visible = true;
    system.failing = {"window_is_visible"};
    handle_tray_event(system, click(MouseButton::Left, ButtonState::Up));
    EXPECT_THAT(system.requests, ElementsAre("move main 1488 408", "move main 1488 408", "show main",
                                             "unminimize main", "focus main"));
}

TEST(HandleTrayEvent, AFailedHideIsDropped) {
    RecordingWindowSystem system;
    system.visible = true;
    system.failing = {"window_hide"};
    handle_tray_event(system, click(MouseButton::Left, ButtonState::Up));
    // The failed hide is requested once, not retried, and nothing else follows it.
    EXPECT_THAT(system.requests, ElementsAre("hide main (failed)"));
}

TEST(HandleTrayEvent, DoesNothingWithoutTheWindow) {
    RecordingWindowSystem system;
    system.window_exists = false;
    handle_tray_event(system, click(MouseButton::Left, ButtonState::Up));
    EXPECT_THAT(system.requests, IsEmpty());
}

TEST(HandleMenuEvent, ShowBringsTheWindowUp) {
    RecordingWindowSystem system;
    handle_menu_event(system, MenuEvent{"show"});
    EXPECT_THAT(system.requests,
                ElementsAre("move main 1488 408", "show main", "unminimize main", "focus main"));
}

TEST(HandleMenuEvent, QuitAsksTheLoopToExitWithZero) {
    for (bool visible : {false, true}) {
        SCOPED_TRACE(visible ? "visible" : "hidden");
        RecordingWindowSystem system;
        system.visible = visible;
        handle_menu_event(system, MenuEvent{"quit"});
        // Quit asks for exit 0 whether the window is visible or not, without hiding it first.
        EXPECT_THAT(system.requests, ElementsAre("request-exit 0"));
    }
}

TEST(HandleMenuEvent, QuitWithoutALoopCleansUpAndEndsTheProcess) {
    RecordingWindowSystem system;
    // With request_exit failing there is no loop to end, so the handler cleans up and ends the
    // process; the fake's process exit throws ProcessExit, so the test goes on to check the code
    // and the recorded order.
    system.failing = {"request_exit"};
    try {
        handle_menu_event(system, MenuEvent{"quit"});
        ADD_FAILURE() << "the process did not end";
    } catch (RecordingWindowSystem::ProcessExit const& exit) {
        EXPECT_EQ(exit.code, 0);
    }
    EXPECT_THAT(system.requests, ElementsAre("request-exit 0 (failed)", "cleanup", "process-exit 0"));
}

TEST(HandleMenuEvent, OtherIdsChangeNothing) {
    // Ids match exactly: a change of case, a trailing blank, an empty id or another word all
    // change nothing.
    for (char const* id : {"", "Show", "QUIT", "show ", "open", "hide"}) {
        SCOPED_TRACE(id);
        RecordingWindowSystem system;
        handle_menu_event(system, MenuEvent{id});
        EXPECT_THAT(system.requests, IsEmpty());
    }
}

// Fills 4096 = 32 × 32 × 4 bytes with i × 7, kept to 8 bits by the cast, so the tray's image is
// checked against varied bytes.
RgbaImage test_icon() {
    RgbaImage icon{std::vector<std::uint8_t>(4096), 32, 32};
    for (std::size_t i = 0; i < icon.pixels.size(); ++i)
        icon.pixels[i] = static_cast<std::uint8_t>(i * 7);
    return icon;
}

TEST(SetupApp, BuildsTheTrayKeepsItAndShowsTheWindow) {
    RecordingWindowSystem system;
    system.tray_rect = TrayRect{TrayRect::Units::Physical, 1880, 1050, 24, 24};
    auto icon = test_icon();
    ASSERT_TRUE(setup_app(system, icon));
    // Both items are built, then the menu of 2, then the tray, which is then managed; the icon's
    // centre (1892, 1062) is on BottomTaskbar, so the window goes to 1488 408.
    EXPECT_THAT(system.requests, ElementsAre("menu-item show Open Quarvane Uploader", "menu-item quit Quit",
                                             "menu 2", "tray-build", "manage-tray 7", "move main 1488 408",
                                             "show main", "unminimize main", "focus main"));
    ASSERT_EQ(system.built_trays.size(), 1u);
    auto const& tray = system.built_trays[0];
    EXPECT_EQ(tray.image.pixels, icon.pixels);
    EXPECT_EQ(tray.image.width, 32u);
    EXPECT_EQ(tray.image.height, 32u);
    EXPECT_EQ(tray.tooltip, "Quarvane Uploader");
    EXPECT_FALSE(tray.menu_on_left_click);
    ASSERT_EQ(tray.menu.items.size(), 2u);
    EXPECT_EQ(tray.menu.items[0].id, "show");
    EXPECT_EQ(tray.menu.items[0].text, "Open Quarvane Uploader");
    EXPECT_TRUE(tray.menu.items[0].enabled);
    EXPECT_EQ(tray.menu.items[1].id, "quit");
    EXPECT_EQ(tray.menu.items[1].text, "Quit");
    EXPECT_TRUE(tray.menu.items[1].enabled);
}

TEST(SetupApp, ShowsTheWindowNextToTheIconOnceATrayHasTakenItIn) {
    RecordingWindowSystem system;
    system.monitors = {BottomTaskbar, RightMonitor};
    system.current = 0;
    // With the tray not yet embedded, setup records "wait-tray 2000" instead of placing;
    // embed_tray then shows the window by the icon's centre (3162, 1002) on RightMonitor, at 2768
    // 352.
    system.tray_embedded = false;
    system.tray_rect = TrayRect{TrayRect::Units::Physical, 3150, 990, 24, 24};
    ASSERT_TRUE(setup_app(system, test_icon()));
    EXPECT_THAT(system.requests, ElementsAre("menu-item show Open Quarvane Uploader", "menu-item quit Quit",
                                             "menu 2", "tray-build", "manage-tray 7", "wait-tray 2000"));
    system.requests.clear();
    system.embed_tray();
    EXPECT_THAT(system.requests,
                ElementsAre("move main 2768 352", "show main", "unminimize main", "focus main"));
}

TEST(SetupApp, WithoutATrayInTimeTheWindowGoesToItsOwnMonitor) {
    RecordingWindowSystem system;
    system.monitors = {BottomTaskbar, RightMonitor};
    system.current = 0;
    system.tray_embedded = false;
    system.tray_rect = TrayRect{TrayRect::Units::Physical, 3150, 990, 24, 24};
    ASSERT_TRUE(setup_app(system, test_icon()));
    system.requests.clear();
    // Ending the wait without a tray places by current monitor 0, BottomTaskbar, not by the icon
    // rectangle on RightMonitor.
    system.end_tray_wait();
    EXPECT_THAT(system.requests,
                ElementsAre("move main 1488 408", "show main", "unminimize main", "focus main"));
    // A tray that comes later changes nothing by itself.
    system.requests.clear();
    system.embed_tray();
    EXPECT_THAT(system.requests, IsEmpty());
}

TEST(SetupApp, AFailedBuildStepEndsTheHookWithItsError) {
    struct Row {
        char const* failing;
        std::vector<std::string> want;
    };
    // Each row fails one step: the requests stop at it, so a failing menu_item_new stops at the
    // first item, the error text is "<step> failed", and no tray is managed.
    Row const rows[] = {
        {"menu_item_new", {"menu-item show Open Quarvane Uploader"}},
        {"menu_new", {"menu-item show Open Quarvane Uploader", "menu-item quit Quit", "menu 2"}},
        {"tray_build",
         {"menu-item show Open Quarvane Uploader", "menu-item quit Quit", "menu 2", "tray-build"}},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.failing);
        RecordingWindowSystem system;
        system.failing = {row.failing};
        auto result = setup_app(system, test_icon());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error_text(), std::string{row.failing} + " failed");
        EXPECT_EQ(system.requests, row.want);
        EXPECT_FALSE(system.managed_tray());
    }
}

} // namespace
} // namespace quarvane
