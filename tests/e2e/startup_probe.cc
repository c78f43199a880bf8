// The program's start-up with one step replaced, for the start-up tests:
//   startup_probe hold|look|thread|context|build|setup
// hold: the setup hook does nothing, so the window stays hidden; look: the setup hook prints the
// colours that the window and the view paint before the page draws, and the theme variant asked
// for, then the program ends; the others make that step fail.

#include "host_operations/glib_owners.h"
#include "main/app_main.h"

#include <cstddef>
#include <cstdio>
#include <gtk/gtk.h>
#include <iostream>
#include <stdexcept>
#include <string_view>
#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: startup_probe hold|look|thread|context|build|setup\n";
        return 2;
    }
    std::string_view const step = argv[1];
    auto steps = quarvane::default_startup_steps();
    if (step == "hold") {
        steps.setup = [](quarvane::Application&) -> quarvane::Result<quarvane::Done> {
            return quarvane::Done{};
        };
    } else if (step == "look") {
        steps.setup = [](quarvane::Application& app) -> quarvane::Result<quarvane::Done> {
            auto hex = [](GdkRGBA const& colour) {
                char text[8];
                std::snprintf(text, sizeof text, "#%02x%02x%02x", int(colour.red * 255 + 0.5),
                              int(colour.green * 255 + 0.5), int(colour.blue * 255 + 0.5));
                return std::string{text};
            };
            GtkWidget* window = GTK_WIDGET(app.gtk_window());
            GdkRGBA* colour = nullptr;
            gtk_style_context_get(gtk_widget_get_style_context(window), GTK_STATE_FLAG_NORMAL,
                                  GTK_STYLE_PROPERTY_BACKGROUND_COLOR, &colour, nullptr);
            quarvane::GlibOwned<GdkRGBA, gdk_rgba_free> const painted{colour};
            GdkRGBA view;
            webkit_web_view_get_background_color(WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window))), &view);
            gboolean dark = FALSE;
            g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
            std::cout << "window " << hex(*painted) << " view " << hex(view) << " dark " << (dark ? 1 : 0)
                      << std::endl;
            g_idle_add(
                +[](gpointer data) {
                    static_cast<quarvane::Application*>(data)->exit(0);
                    return G_SOURCE_REMOVE;
                },
                &app);
            return quarvane::Done{};
        };
    } else if (step == "thread") {
        // More stack than any machine can map, so the system refuses the thread.
        steps.context_stack_size = std::size_t{1} << 46;
    } else if (step == "context") {
        steps.build_context = []() -> quarvane::AppContext {
            throw std::runtime_error("the context probe failed");
        };
    } else if (step == "build") {
        steps.build_application =
            [](quarvane::ApplicationBuilder&,
               quarvane::AppContext) -> quarvane::Result<std::unique_ptr<quarvane::Application>> {
            return quarvane::Error{"the build probe failed"};
        };
    } else if (step == "setup") {
        steps.setup = [](quarvane::Application&) -> quarvane::Result<quarvane::Done> {
            return quarvane::Error{"the setup probe failed"};
        };
    } else {
        std::cerr << "startup_probe: unknown step " << step << '\n';
        return 2;
    }
    quarvane::app_main(std::move(steps));
}
