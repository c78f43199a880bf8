#pragma once

#include "base/result.h"

#include <filesystem>

namespace quarvane {

// Creates `folder` and every missing folder above it, readable by the user alone (0700, as the
// XDG base directories are made). Folders that exist keep their modes.
Result<Done> create_private_folders(std::filesystem::path const& folder);

} // namespace quarvane
