/*
 * Gives the settings compiled into this build as one constant object, filled from the build's
 * definitions; every call returns a reference to that same object.
 */
#include "settings/build_settings.h"

namespace quarvane {

BuildSettings const& build_settings() {
    static constexpr BuildSettings settings{
        .base_url = QUARVANE_BASE_URL,
        .updater_pubkey = QUARVANE_UPDATER_PUBKEY,
        .product_name = QUARVANE_PRODUCT_NAME,
        .version = QUARVANE_VERSION,
        .identifier = QUARVANE_IDENTIFIER,
        .description = QUARVANE_DESCRIPTION,
        .package_name = QUARVANE_PACKAGE_NAME,
    };
    return settings;
}

} // namespace quarvane
