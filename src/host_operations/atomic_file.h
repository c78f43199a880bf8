#pragma once

#include "base/result.h"

#include <filesystem>
#include <functional>
#include <string_view>
#include <sys/types.h>

namespace quarvane {

// Writes `contents` to a new file beside `target`, flushes it to the disk and renames it over
// `target`, so that a crash at any moment leaves either the old file or the new one, whole. The new
// file gets `mode`. `before_rename` lets a test stop the process at the last moment.
Result<Done> replace_file_atomically(std::filesystem::path const& target, std::string_view contents,
                                     mode_t mode, std::function<void()> const& before_rename = {});

// Removes the new files of replacements that were cut off before their rename (a crash, a kill):
// nothing else ever removes them. Only while no replacement of `target` runs.
void remove_stale_temporaries(std::filesystem::path const& target);

} // namespace quarvane
