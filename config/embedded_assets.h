#pragma once

#include "config/app_config.h"

namespace quarvane {

// The page's files as the build embedded them from web/.
EmbeddedAssetTable embedded_asset_table();
ScriptHashList embedded_script_hashes();
// web/bridge.js; not served, only injected.
BridgeScriptSource embedded_bridge_script();

} // namespace quarvane
