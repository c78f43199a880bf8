#pragma once

#include "config/app_config.h"
#include "host/bridge.h"
#include "host/main_window.h"

#include <memory>

typedef struct _WebKitWebView WebKitWebView;

namespace quarvane {

// Whether WebKitWebDriver may drive this run's view.
enum class Automation { Off, On };

// The bridge's view of a WebKit web view, which must outlive it.
std::unique_ptr<PageView> webkit_page_view(WebKitWebView* view);

// The web view of the window `main` in a web context of its own: the embedded page's scheme (the
// context's assets), the bridge's script and message handler, the navigation policy and, when
// automated, the WebDriver session, which ends the program when it closes. The window and the
// context must outlive the view. Nothing is loaded yet; the view is a floating reference, for the
// window to take.
WebKitWebView* create_main_web_view(MainWindow& window, AppContext const& context, Bridge& bridge,
                                    Automation automation);

} // namespace quarvane
