#include "web_view.h"

#include <webkit2/webkit2.h>

namespace quarvane {

namespace {

class WebKitPageView final : public PageView {
  public:
    explicit WebKitPageView(WebKitWebView* view) : m_view(view) {}

    std::string uri() const override {
        // Null before content has begun loading.
        char const* uri = webkit_web_view_get_uri(m_view);
        return uri ? uri : "";
    }

    void run_script(std::string const& script) override {
        webkit_web_view_evaluate_javascript(m_view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
    }

  private:
    WebKitWebView* m_view;
};

} // namespace

std::unique_ptr<PageView> webkit_page_view(WebKitWebView* view) {
    return std::make_unique<WebKitPageView>(view);
}

} // namespace quarvane
