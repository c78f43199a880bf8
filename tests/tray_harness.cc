// The tray, the placement and the close-to-tray handling over a plain GTK window of the real
// window's settings, for tests under a virtual display. Reports on standard output:
// "tray-embedded XID", "window-mapped XID", "window-unmapped", "exit CODE".
#include "host/gtk_window_system.h"
#include "shell/close_to_tray.h"
#include "shell/tray.h"

#include <cmath>
#include <cstdio>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <memory>

namespace {

using namespace quarvane;

// A filled disc on transparent ground, so that the icon shows in a screenshot.
RgbaImage test_icon() {
    // 32 × 32 pixels of four bytes each, so pixel (x, y) starts at byte (y * 32 + x) * 4.
    RgbaImage icon{std::vector<std::uint8_t>(32 * 32 * 4), 32, 32};
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            std::uint8_t* pixel = &icon.pixels[(y * 32 + x) * 4];
            // 15.5 lies between the two middle pixels, so the disc of radius 15 is symmetric; the
            // colour bytes are the same everywhere and only the alpha byte draws the disc.
            bool const inside = std::hypot(x - 15.5, y - 15.5) < 15;
            pixel[0] = 0xd9;
            pixel[1] = 0x8e;
            pixel[2] = 0x1f;
            pixel[3] = inside ? 0xff : 0x00;
        }
    }
    return icon;
}

void say(char const* format, unsigned long value) {
    // The flush sends each report at once; output into a pipe is otherwise buffered, and a test
    // waiting for the line would not see it.
    std::printf(format, value);
    std::fflush(stdout);
}

GtkWidget* main_window() {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Quarvane Uploader");
    gtk_window_set_default_size(GTK_WINDOW(window), 420, 620);
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), TRUE);
    gtk_widget_set_size_request(window, 420, 620);
    GtkWidget* label = gtk_label_new("Quarvane Uploader");
    gtk_container_add(GTK_CONTAINER(window), label);
    gtk_widget_show(label);
    // The XID names the X window that was mapped; returning FALSE lets GTK's own handling of the
    // event go on.
    g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) -> gboolean {
                         say("window-mapped %lu\n", GDK_WINDOW_XID(gtk_widget_get_window(widget)));
                         return FALSE;
                     }),
                     nullptr);
    g_signal_connect(window, "unmap-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                         std::puts("window-unmapped");
                         std::fflush(stdout);
                         return FALSE;
                     }),
                     nullptr);
    return window;
}

} // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkWidget* window = main_window();
    GtkWindowSystem system{GTK_WINDOW(window), "com.quarvane.uploader"};
    g_signal_connect(
        window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
            // vetoed becomes true only when handle_window_event calls the veto; returning TRUE
            // then keeps GTK from destroying the window, so the close request is cancelled.
            bool vetoed = false;
            handle_window_event(*static_cast<GtkWindowSystem*>(data),
                                quarvane::Window{std::string{MainWindowLabel}},
                                quarvane::WindowEvent{quarvane::WindowEvent::Kind::CloseRequested,
                                                      [&vetoed] { vetoed = true; }});
            return vetoed;
        }),
        &system);
    RgbaImage const icon = test_icon();

    // setup_app runs once the main loop turns; the pair is allocated here and freed by the
    // unique_ptr after that single run. The pointers into main's frame stay valid because gtk_main
    // returns before main ends.
    g_idle_add(
        [](gpointer data) -> gboolean {
            std::unique_ptr<std::pair<GtkWindowSystem*, RgbaImage const*>> context{
                static_cast<std::pair<GtkWindowSystem*, RgbaImage const*>*>(data)};
            if (auto setup = setup_app(*context->first, *context->second); !setup) {
                std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n",
                             setup.error_text().c_str());
                // Exit status 101 marks a failed setup for the test that runs this program.
                std::exit(101);
            }
            return G_SOURCE_REMOVE;
        },
        new std::pair<GtkWindowSystem*, RgbaImage const*>{&system, &icon});

    // Once, when the tray has taken the icon in.
    g_timeout_add(
        20,
        [](gpointer data) -> gboolean {
            // Checked every 20 ms; the source stays until the icon is embedded and has an X window
            // id, so the line is printed once.
            auto const* tray = static_cast<GtkWindowSystem*>(data)->tray_icon();
            if (!tray || !tray->is_embedded() || !tray->x11_window_id())
                return G_SOURCE_CONTINUE;
            say("tray-embedded %lu\n", tray->x11_window_id());
            return G_SOURCE_REMOVE;
        },
        &system);

    gtk_main();
    // Printed after gtk_main has ended, so "exit" is the last report on standard output.
    say("exit %lu\n", static_cast<unsigned long>(system.exit_code()));
    return system.exit_code();
}
