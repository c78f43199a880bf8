#pragma once

#include <functional>

namespace quarvane {

// Runs fn on the GTK main loop, after everything posted before it; safe from any thread.
void post_to_main(std::function<void()> fn);

} // namespace quarvane
