/*
 * Walks up from the folder, collecting each path that stat cannot find, and stops at the first
 * path that exists or at the root. It then creates the collected paths from the top down with mode
 * 0700, as masked by the umask.
 */
#include "base/private_folder.h"

#include "base/os_error.h"

#include <cerrno>
#include <sys/stat.h>
#include <vector>

namespace quarvane {

Result<Done> create_private_folders(std::filesystem::path const& folder) {
    std::vector<std::filesystem::path> missing;
    for (auto path = folder; !path.empty(); path = path.parent_path()) {
        struct stat status {};
        if (::stat(path.c_str(), &status) == 0)
            break;
        missing.push_back(path);
        if (path == path.parent_path())
            break;
    }
    for (auto step = missing.rbegin(); step != missing.rend(); ++step) {
        // EEXIST is accepted, so a folder made by another process in between counts as created.
        if (::mkdir(step->c_str(), 0700) != 0 && errno != EEXIST)
            return Error{"Cannot create " + step->string() + ": " + io_error_text(errno)};
    }
    return Done{};
}

} // namespace quarvane
