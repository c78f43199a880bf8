/*
 * Checks the compiled-in application settings: the allowed plugin command table, the app context
 * built from embedded assets, the updater settings and the default window icon. Each test calls
 * one free function and inspects the value it returns, so the tests share no state and can run in
 * any order. The allow-list test parses each name in the form "plugin:<group>|<command>" and
 * counts commands per group. The context test compares data pointers to show that the assets,
 * hashes and bridge script are held as views of the caller's data.
 */
#include "config/app_config.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <map>
#include <sodium.h>
#include <string>

namespace quarvane {
namespace {

TEST(AllowedPluginCommands, HoldsEachGroupsCommandsForWindowMainOnly) {
    auto const allowed = allowed_plugin_commands();
    std::map<std::string, int> per_group;
    for (auto const& [name, rule] : allowed) {
        ASSERT_TRUE(name.starts_with("plugin:")) << name;
        auto const bar = name.find('|');
        ASSERT_NE(bar, std::string::npos) << name;
        // Offset 7 is the length of "plugin:", so the text between it and the bar is the group.
        // For example, "plugin:window|show" has its bar at 13, which gives substr(7, 6) =
        // "window".
        ++per_group[name.substr(7, bar - 7)];
        EXPECT_EQ(rule.window, "main") << name;
        EXPECT_TRUE(rule.local_pages_only) << name;
    }
    // These counts add up to 134, so this table and the total size check below must change
    // together.
    std::map<std::string, int> const expected{
        {"app", 8},           {"event", 4},   {"image", 5},   {"menu", 22},   {"path", 8},
        {"resources", 1},     {"tray", 12},   {"webview", 4}, {"window", 31}, {"dialog", 3},
        {"notification", 16}, {"process", 2}, {"store", 14},  {"updater", 4},
    };
    EXPECT_EQ(per_group, expected);
    EXPECT_EQ(allowed.size(), 134u);
    for (auto const* name :
         {"plugin:window|show", "plugin:window|hide", "plugin:window|set_focus",
          "plugin:window|internal_toggle_maximize", "plugin:store|get", "plugin:app|version",
          "plugin:event|listen", "plugin:updater|download_and_install", "plugin:process|restart"})
        EXPECT_TRUE(allowed.contains(name)) << name;
    // Window commands that change size, position or lifetime must stay outside the list, and so
    // must any host: name.
    for (auto const* name : {"plugin:window|close", "plugin:window|set_size", "plugin:window|set_position",
                             "plugin:window|destroy", "host:credential|get"})
        EXPECT_FALSE(allowed.contains(name)) << name;
}

TEST(AppContext, CarriesTheCompiledInSettings) {
    EmbeddedAsset const assets[] = {{"/index.html", {}}};
    std::string_view const hashes[] = {"'sha256-x'"};
    std::string_view const bridge = "(() => {})();";
    auto const context = build_app_context(assets, hashes, bridge);
    EXPECT_EQ(context.identity.product_name, "Quarvane Uploader");
    EXPECT_EQ(context.identity.version, "0.5.2");
    EXPECT_EQ(context.identity.identifier, "com.quarvane.uploader");
    EXPECT_EQ(context.main_window.label, "main");
    EXPECT_EQ(context.main_window.page, "/index.html");
    EXPECT_EQ(context.main_window.title, "Quarvane Uploader");
    EXPECT_EQ(context.main_window.width, 420);
    EXPECT_EQ(context.main_window.height, 620);
    EXPECT_FALSE(context.main_window.resizable);
    EXPECT_FALSE(context.main_window.decorations);
    EXPECT_FALSE(context.main_window.visible);
    EXPECT_TRUE(context.main_window.skip_taskbar);
    EXPECT_EQ(context.main_window.background, "#0b181e");
    // Pointer equality shows the context keeps views onto the caller's arrays and script, so those
    // must outlive the context.
    EXPECT_EQ(context.assets.data(), assets);
    EXPECT_EQ(context.script_hashes.data(), hashes);
    EXPECT_EQ(context.bridge_script.data(), bridge.data());
    EXPECT_EQ(context.allowed_plugin_commands.size(), 134u);
}

TEST(UpdaterSettings, PointAtTheManifestWithTheReleaseKey) {
    auto const settings = updater_settings();
    // Trailing slashes are stripped before the manifest path is appended, so a base ending in '/'
    // still gives a single slash before "download".
    std::string base_url = QUARVANE_BASE_URL;
    while (base_url.ends_with('/'))
        base_url.pop_back();
    ASSERT_EQ(settings.endpoints.size(), 1u);
    EXPECT_EQ(settings.endpoints[0], base_url + "/download/latest.json");
    EXPECT_EQ(settings.to_json(), (nlohmann::json{{"endpoints", {base_url + "/download/latest.json"}},
                                                  {"pubkey", settings.pubkey}}));

    // 152 base64 characters decode to at most 114 bytes, so a buffer the size of the encoded text
    // is always large enough.
    ASSERT_EQ(settings.pubkey.size(), 152u);
    std::string text(settings.pubkey.size(), '\0');
    std::size_t length = 0;
    // sodium_base642bin returns 0 on success and writes the decoded byte count to length. It gets
    // no ignore set and no end pointer, so the whole input has to decode.
    ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(text.data()), text.size(),
                                settings.pubkey.data(), settings.pubkey.size(), nullptr, &length, nullptr,
                                sodium_base64_VARIANT_ORIGINAL),
              0);
    text.resize(length);
    EXPECT_TRUE(text.starts_with("untrusted comment: minisign public key ")) << text;
    // The decoded text must hold exactly two newline characters.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
}

TEST(DefaultWindowIcon, IsThirtyTwoSquareRgbaWithSomethingDrawn) {
    auto const icon = default_window_icon();
    // 4096 bytes is 32 × 32 pixels at 4 bytes each.
    EXPECT_EQ(icon.size(), 4096u);
    int opaque = 0;
    // Starting at 3 and stepping by 4 visits only the alpha byte of each RGBA pixel.
    for (std::size_t i = 3; i < icon.size(); i += 4)
        opaque += icon[i] == 255;
    EXPECT_GT(opaque, 100);
    // Byte 3 is the alpha of the top-left pixel, which must be fully transparent.
    EXPECT_EQ(icon[3], 0) << "the corner lies outside the crest";
}

} // namespace
} // namespace quarvane
