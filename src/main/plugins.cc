#include "plugins.h"

namespace quarvane {

std::vector<Plugin> default_plugins() {
    // Until a plugin's operations are built, its allowed commands answer that they are not served.
    return {
        Plugin{"store", nullptr},   Plugin{"dialog", nullptr},  Plugin{"notification", nullptr},
        Plugin{"updater", nullptr}, Plugin{"process", nullptr},
    };
}

} // namespace quarvane
