/*
 * Gathers the host's fixed startup settings into one AppContext: identity taken from the build
 * settings, the main window's look, the updater's endpoint and key, and the table of plugin
 * commands the page may call. app_identity and main_window_settings hand out references to statics
 * built on their first call. updater_settings and allowed_plugin_commands build a new value on
 * each call. build_app_context calls each of these once and adds the caller's asset table, script
 * hashes and bridge script.
 */
#include "config/app_config.h"

#include "settings/build_settings.h"

#include <utility>

namespace quarvane {

namespace {

// A command group's name with its command names; every view points at a string literal, so the
// table owns no text.
struct CommandGroup {
    std::string_view name;
    std::vector<std::string_view> commands;
};

// Each group's default set; the window group adds show, hide and set_focus below.
std::vector<CommandGroup> const DefaultCommandSets = {
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
      "supports_multiple_windows", "version", "shell_version"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append",
      "create_default",
      "get",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "new",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu_for_nsapp",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text"}},
    {"path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"resources", {"close"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
      "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
      "set_visible"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window", {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
                "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
                "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
                "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
                "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
                "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
                "scale_factor",       "scene_identifier",   "theme",           "title"}},
    {"dialog", {"message", "open", "save"}},
    {"notification",
     {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
      "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
      "register_listener", "remove_active", "request_permission", "show"}},
    {"process", {"exit", "restart"}},
    {"store",
     {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload", "reset",
      "save", "set", "values"}},
    {"updater", {"check", "download", "download_and_install", "install"}},
};

// Added under the window group after the default sets are in. emplace keeps the first entry for a
// name, which changes nothing here because every entry gets the one rule.
constexpr std::string_view ExtraWindowCommands[] = {"show", "hide", "set_focus"};

// For example, group "window" and command "show" give "plugin:window|show", the key form used by
// allowed_plugin_commands.
std::string plugin_command_name(std::string_view group, std::string_view command) {
    return "plugin:" + std::string{group} + "|" + std::string{command};
}

} // namespace

nlohmann::json UpdaterSettings::to_json() const {
    return {{"endpoints", endpoints}, {"pubkey", pubkey}};
}

AppIdentity const& app_identity() {
    // Built once, on the first call, and shared by every later caller; the views refer to whatever
    // build_settings() hands out, and authors is always empty.
    static AppIdentity const identity{
        .product_name = build_settings().product_name,
        .version = build_settings().version,
        .identifier = build_settings().identifier,
        .description = build_settings().description,
        .package_name = build_settings().package_name,
        .authors = "",
    };
    return identity;
}

MainWindowSettings const& main_window_settings() {
    // A constexpr static whose views point at literals, so the returned reference stays valid for
    // the whole run.
    static constexpr MainWindowSettings settings{
        .label = "main",
        .page = "/index.html",
        .title = "Quarvane Uploader",
        .width = 420,
        .height = 620,
        .resizable = false,
        .decorations = false,
        .visible = false,
        .skip_taskbar = true,
        .background = "#0b181e",
    };
    return settings;
}

UpdaterSettings updater_settings() {
    std::string base_url{build_settings().base_url};
    // Trailing slashes are dropped so the join adds exactly one: a base of "base//" gives the
    // endpoint "base/download/latest.json", and an empty base gives "/download/latest.json".
    while (!base_url.empty() && base_url.back() == '/')
        base_url.pop_back();
    return UpdaterSettings{{base_url + "/download/latest.json"},
                           std::string{build_settings().updater_pubkey}};
}

AllowedPluginCommands allowed_plugin_commands() {
    AllowedPluginCommands allowed;
    // One rule shared by every command: callable only from the window labelled "main" and from
    // local pages. The map keys on the full name, so commands end up in name order, not group
    // order.
    PluginCommandRule const rule{main_window_settings().label, true};
    for (auto const& group : DefaultCommandSets) {
        for (auto command : group.commands)
            allowed.emplace(plugin_command_name(group.name, command), rule);
    }
    for (auto command : ExtraWindowCommands)
        allowed.emplace(plugin_command_name("window", command), rule);
    return allowed;
}

AppContext build_app_context(EmbeddedAssetTable assets, ScriptHashList script_hashes,
                             BridgeScriptSource bridge_script) {
    // The assets, hashes and bridge script are spans and views, so the storage the caller passes
    // must outlive the returned context.
    return AppContext{
        .identity = app_identity(),
        .main_window = main_window_settings(),
        .updater = updater_settings(),
        .allowed_plugin_commands = allowed_plugin_commands(),
        .default_window_icon = default_window_icon(),
        .assets = assets,
        .script_hashes = script_hashes,
        .bridge_script = bridge_script,
    };
}

} // namespace quarvane
