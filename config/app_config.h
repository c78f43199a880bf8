#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarvane {

struct AppIdentity {
    std::string_view product_name;
    std::string_view version;
    std::string_view identifier;
    std::string_view description;
    std::string_view package_name;
    std::string_view authors;
};

// The settings of the window `main` that differ from a plain GTK toplevel.
struct MainWindowSettings {
    std::string_view label;
    std::string_view page;
    std::string_view title;
    int width;
    int height;
    bool resizable;
    bool decorations;
    bool visible;
    bool skip_taskbar;
    // The page's own background, painted by the window and the view before the page draws.
    std::string_view background;
};

struct UpdaterSettings {
    std::vector<std::string> endpoints;
    std::string pubkey;

    // {"endpoints": [...], "pubkey": "..."}
    nlohmann::json to_json() const;
};

// Who may call an allowed host command: the one window, from the embedded pages only.
struct PluginCommandRule {
    std::string_view window;
    bool local_pages_only;
};

using AllowedPluginCommands = std::map<std::string, PluginCommandRule, std::less<>>;

// One compiled-in file of the page: its request path and its brotli stream.
struct EmbeddedAsset {
    std::string_view path;
    std::span<unsigned char const> data;
};

using EmbeddedAssetTable = std::span<EmbeddedAsset const>;
// "'sha256-BASE64'" per served script.
using ScriptHashList = std::span<std::string_view const>;

// The text of web/bridge.js, which the host injects with the run's key in place of its placeholder.
using BridgeScriptSource = std::string_view;

constexpr std::size_t DefaultWindowIconSize = 32;
// 32 x 32 RGBA pixels, 8 bits per channel, rows top to bottom.
using DefaultWindowIcon = std::span<unsigned char const, DefaultWindowIconSize * DefaultWindowIconSize * 4>;

struct AppContext {
    AppIdentity identity;
    MainWindowSettings main_window;
    UpdaterSettings updater;
    AllowedPluginCommands allowed_plugin_commands;
    DefaultWindowIcon default_window_icon;
    EmbeddedAssetTable assets;
    ScriptHashList script_hashes;
    BridgeScriptSource bridge_script;
};

AppIdentity const& app_identity();
MainWindowSettings const& main_window_settings();
UpdaterSettings updater_settings();

// The host commands the page may call, as "plugin:GROUP|COMMAND", in the order of their names.
AllowedPluginCommands allowed_plugin_commands();

// The 32 x 32 icon made from the crest at build time.
DefaultWindowIcon default_window_icon();

AppContext build_app_context(EmbeddedAssetTable assets, ScriptHashList script_hashes,
                             BridgeScriptSource bridge_script);

} // namespace quarvane
