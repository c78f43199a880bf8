#include "host_operations/post_to_main.h"

#include <deque>
#include <glib.h>
#include <mutex>

namespace quarvane {

namespace {

// One queue drained by one idle source, so that answers and events reach the page in the order
// they were posted even from several threads.
std::mutex g_mutex;
std::deque<std::function<void()>> g_queue;
bool g_drain_scheduled = false;

gboolean drain(gpointer) {
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard lock{g_mutex};
            if (g_queue.empty()) {
                g_drain_scheduled = false;
                return G_SOURCE_REMOVE;
            }
            fn = std::move(g_queue.front());
            g_queue.pop_front();
        }
        fn();
    }
}

} // namespace

void post_to_main(std::function<void()> fn) {
    std::lock_guard lock{g_mutex};
    g_queue.push_back(std::move(fn));
    if (!g_drain_scheduled) {
        g_drain_scheduled = true;
        g_idle_add_full(G_PRIORITY_DEFAULT, drain, nullptr, nullptr);
    }
}

} // namespace quarvane
