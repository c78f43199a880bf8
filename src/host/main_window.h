#pragma once

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace quarvane {

// The window `main` as the application's parts and plugins use it. Main thread only.
class MainWindow {
  public:
    virtual ~MainWindow() = default;

    virtual void show() = 0;
    virtual void hide() = 0;
    virtual void focus() = 0;
    virtual void unminimize() = 0;
    // Ends the loop with the program's exit code.
    virtual void exit(int code) = 0;
    // Ends the loop; the start-up then runs the program again.
    virtual void restart() = 0;

    // The window and its web view once `run` has created them; null before.
    virtual GtkWindow* gtk_window() const = 0;
    virtual WebKitWebView* web_view() const = 0;
};

} // namespace quarvane
