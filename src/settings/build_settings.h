#pragma once

#include <string_view>

namespace quarvane {

// What a build compiles into the program: the service's address, the release key's public half and
// the application's identity. They come from the library quarvane_build_settings, the one file
// that reads the build's definitions; a test build of the program links its own copy of that
// library, compiled with the test's values, in its place.
struct BuildSettings {
    // Scheme and host only.
    std::string_view base_url;
    // Base64 of the two-line minisign public key.
    std::string_view updater_pubkey;
    std::string_view product_name;
    std::string_view version;
    std::string_view identifier;
    std::string_view description;
    std::string_view package_name;
};

BuildSettings const& build_settings();

} // namespace quarvane
