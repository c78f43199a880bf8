#pragma once

#include "host/bridge.h"

#include <memory>

typedef struct _WebKitWebView WebKitWebView;

namespace quarvane {

// The bridge's view of a WebKit web view, which must outlive it.
std::unique_ptr<PageView> webkit_page_view(WebKitWebView* view);

} // namespace quarvane
