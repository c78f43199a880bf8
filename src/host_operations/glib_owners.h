#pragma once

#include <glib-object.h>
#include <memory>

namespace quarvane {

// Owns what a GLib-style library hands over with "transfer full", and gives it back through that
// library's own release function. Floating references and widgets that a container holds are GTK's
// to release and never go in one.
template <auto Release> struct GlibRelease {
    template <typename T> void operator()(T* handle) const noexcept { Release(handle); }
};
template <typename T, auto Release> using GlibOwned = std::unique_ptr<T, GlibRelease<Release>>;

// A text allocated by GLib.
using OwnedText = GlibOwned<gchar, g_free>;
using OwnedError = GlibOwned<GError, g_error_free>;
using OwnedBytes = GlibOwned<GBytes, g_bytes_unref>;
// A full reference to a GObject of type T.
template <typename T> using OwnedObject = GlibOwned<T, g_object_unref>;

inline void free_text_list(GList* texts) {
    g_list_free_full(texts, g_free);
}
// A list of texts, each allocated by GLib.
using OwnedTextList = GlibOwned<GList, free_text_list>;

// Hands a call's GError** argument to an owner, which holds the error once the call's statement
// has ended: `if (!g_app_info_launch_default_for_uri(uri, nullptr, ErrorOut{error}))`.
class ErrorOut {
  public:
    explicit ErrorOut(OwnedError& owner) : m_owner{owner} {}
    ~ErrorOut() { m_owner.reset(m_error); }
    ErrorOut(ErrorOut const&) = delete;
    ErrorOut& operator=(ErrorOut const&) = delete;
    operator GError**() noexcept { return &m_error; }

  private:
    OwnedError& m_owner;
    GError* m_error = nullptr;
};

} // namespace quarvane
