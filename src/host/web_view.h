#pragma once

#include "host/bridge.h"

#include <memory>

typedef struct _WebKitWebView WebKitWebView;

namespace quarvane {

class Application;
enum class Automation;

// The bridge's view of a WebKit web view, which must outlive it.
std::unique_ptr<PageView> webkit_page_view(WebKitWebView* view);

// The web view of the window `main` in a web context of its own: the embedded page's scheme, the
// bridge's script and message handler, the navigation policy and, when automated, the WebDriver
// session, which ends the program when it closes. Nothing is loaded yet; the view is a floating
// reference, for the window to take.
WebKitWebView* create_main_web_view(Application& app, Bridge& bridge, Automation automation);

} // namespace quarvane
