/*
 * Drives the message and folder-picking dialog operations on a private display. Each case starts a
 * host call that stays pending, and turns the main loop until the wanted button is mapped in a
 * shown dialog. It then clicks that button with the display's real pointer and waits for the
 * call's answer. The fixture gives the operations a shown parent window through a getter. TearDown
 * destroys that window and drains pending events, so cases do not see each other's windows.
 */
#include "host_operations/dialogs.h"
#include "host_operations/glib_owners.h"
#include "support/desktop_peers.h"
#include "support/host_calls.h"
#include "support/process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

namespace quarvane {
namespace {

using testing::PendingHostCall;
using testing::PrivateSession;
using testing::run_main_until;
using testing::run_process;
// The widgets in these lists are GTK's; only the lists are ours.
using OwnedList = GlibOwned<GList, g_list_free>;

// Searches depth first and stops at the first hit. Only a mapped button whose label matches
// exactly, mnemonic underscore included (as in "_Yes"), is returned.
GtkWidget* find_button(GtkWidget* widget, std::string const& label) {
    if (GTK_IS_BUTTON(widget) && gtk_widget_get_mapped(widget)) {
        char const* text = gtk_button_get_label(GTK_BUTTON(widget));
        if (text && label == text)
            return widget;
    }
    GtkWidget* found = nullptr;
    if (GTK_IS_CONTAINER(widget)) {
        OwnedList const children{gtk_container_get_children(GTK_CONTAINER(widget))};
        for (GList* child = children.get(); child && !found; child = child->next)
            found = find_button(GTK_WIDGET(child->data), label);
    }
    return found;
}

// The button of that label in a shown dialog, once there is one.
GtkWidget* wait_for_button(std::string const& label) {
    // Each main-loop turn rescans every toplevel, because the dialog appears only after the call
    // has started. Only mapped GtkDialogs are searched, so the parent window is skipped.
    GtkWidget* button = nullptr;
    run_main_until([&] {
        OwnedList const windows{gtk_window_list_toplevels()};
        for (GList* window = windows.get(); window && !button; window = window->next)
            if (GTK_IS_DIALOG(window->data) && gtk_widget_get_mapped(GTK_WIDGET(window->data)))
                button = find_button(GTK_WIDGET(window->data), label);
        return button != nullptr;
    });
    return button;
}

// Clicks the button with the X server's own pointer, as a person would.
void click(GtkWidget* button) {
    // The click point is the window's screen origin plus the allocation offset plus half the size.
    // With origin (100,200) and an allocation at (10,20) sized 80 by 30, the point is (150,235).
    GtkAllocation allocation;
    gtk_widget_get_allocation(button, &allocation);
    int x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(button), &x, &y);
    x += allocation.x + allocation.width / 2;
    y += allocation.y + allocation.height / 2;
    // --sync makes xdotool wait until the pointer has arrived before it clicks; a non-zero exit
    // fails the case.
    auto const clicked =
        run_process({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"});
    ASSERT_EQ(clicked.exit_code, 0) << clicked.err;
}

class Dialogs : public ::testing::Test {
  protected:
    // The display must start before gtk_init_check can open it. The getter reads parent when a
    // dialog is made, so every dialog gets the shown window.
    void SetUp() override {
        session.start_display();
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        parent = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(parent), 420, 620);
        gtk_widget_show(parent);
        add_dialog_operations(table, [this] { return GTK_WINDOW(parent); });
    }
    void TearDown() override {
        gtk_widget_destroy(parent);
        // Events left by the destroy are run off, so the next case starts with an empty queue.
        run_main_until([] { return !g_main_context_pending(nullptr); });
    }

    PrivateSession session;
    GtkWidget* parent = nullptr;
    HostOperationTable table;
};

TEST_F(Dialogs, AskAnswersTrueExactlyForYesOrTheOkButton) {
    struct Row {
        nlohmann::json buttons;
        char const* press;
        bool want;
    };
    // The buttons are either the preset name or custom ok/cancel labels; a row passes when the
    // press gives the wanted boolean.
    Row const rows[] = {
        {"YesNo", "_Yes", true},
        {"YesNo", "_No", false},
        {{{"ok", "Upload"}, {"cancel", "Not now"}}, "Upload", true},
        {{{"ok", "Upload"}, {"cancel", "Not now"}}, "Not now", false},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.press);
        // Constructing the call starts the operation without waiting; the dialog then runs while
        // wait_for_button turns the main loop.
        PendingHostCall call{table,
                             "plugin:dialog|message",
                             {{"message", "Upload the finished raid log?"},
                              {"title", "Quarvane Uploader"},
                              {"kind", "warning"},
                              {"buttons", row.buttons}}};
        GtkWidget* button = wait_for_button(row.press);
        ASSERT_NE(button, nullptr);
        click(button);
        auto const answer = call.wait();
        ASSERT_TRUE(answer.ok) << answer.error;
        EXPECT_EQ(answer.value, row.want);
    }
}

TEST_F(Dialogs, PickFolderAnswersTheChosenFolderOrNothing) {
    testing::TempDir folders;
    auto const logs = folders.path() / "World of Warcraft" / "Logs";
    std::filesystem::create_directories(logs);
    {
        PendingHostCall call{
            table,
            "plugin:dialog|open",
            {{"title", "Choose the Logs folder"}, {"directory", true}, {"defaultPath", logs.string()}}};
        // Selecting straight away accepts the folder the dialog opened on, so the answer must
        // equal defaultPath.
        GtkWidget* select = wait_for_button("_Select");
        ASSERT_NE(select, nullptr);
        click(select);
        auto const answer = call.wait();
        ASSERT_TRUE(answer.ok) << answer.error;
        EXPECT_EQ(answer.value, logs.string());
    }
    {
        // Without a folder to start from it opens in the home folder, not on an empty "Recent"
        // view where a typed path does nothing.
        PendingHostCall call{
            table, "plugin:dialog|open", {{"title", "Choose the Logs folder"}, {"directory", true}}};
        GtkWidget* select = wait_for_button("_Select");
        ASSERT_NE(select, nullptr);
        click(select);
        auto const answer = call.wait();
        ASSERT_TRUE(answer.ok) << answer.error;
        EXPECT_EQ(answer.value, g_get_home_dir());
    }
    // Cancelling answers ok with null, not an error.
    PendingHostCall call{
        table, "plugin:dialog|open", {{"title", "Choose the Logs folder"}, {"directory", true}}};
    GtkWidget* cancel = wait_for_button("_Cancel");
    ASSERT_NE(cancel, nullptr);
    click(cancel);
    auto const answer = call.wait();
    ASSERT_TRUE(answer.ok) << answer.error;
    EXPECT_EQ(answer.value, nullptr);
}

} // namespace
} // namespace quarvane
