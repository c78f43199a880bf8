/*
 * Replaces a file so that readers see either the whole old contents or the whole new ones. The new
 * contents go to a hidden temporary beside the target; it is given its mode, written, flushed and
 * closed, then renamed over the target, and the folder is flushed. Both functions derive the
 * temporary's name from the same prefix and suffix, which is how leftovers are recognised.
 */
#include "host_operations/atomic_file.h"

#include "base/file_descriptor.h"
#include "base/os_error.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace quarvane {
namespace {

Error file_error(std::filesystem::path const& path, int error_number) {
    return Error{"Cannot write " + path.string() + ": " + io_error_text(error_number)};
}

// The new file's name beside target; mkostemp fills in the X's.
std::string temporary_prefix(std::filesystem::path const& target) {
    return "." + target.filename().string() + ".tmp-";
}
constexpr std::string_view TemporarySuffix = "XXXXXX";

bool write_all(int fd, std::string_view contents) {
    while (!contents.empty()) {
        ssize_t const written = ::write(fd, contents.data(), contents.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        contents.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

} // namespace

Result<Done> replace_file_atomically(std::filesystem::path const& target, std::string_view contents,
                                     mode_t mode, std::function<void()> const& before_rename) {
    auto const folder = target.parent_path().empty() ? std::filesystem::path{"."} : target.parent_path();
    // For "/data/app.json" the template is "/data/.app.json.tmp-XXXXXX"; a relative name without
    // folder uses ".".
    std::string temporary = (folder / (temporary_prefix(target) + std::string{TemporarySuffix})).string();
    // mkostemp rewrites the X's in place, so temporary then holds the real name. It creates the
    // file with mode 0600, hence the fchmod below.
    FileDescriptor file{::mkostemp(temporary.data(), O_CLOEXEC)};
    if (!file)
        return file_error(target, errno);
    // errno is read as the argument before closing and unlinking can change it.
    auto fail = [&](int error_number) {
        file.reset();
        ::unlink(temporary.c_str());
        return file_error(target, error_number);
    };
    if (::fchmod(file.get(), mode) != 0 || !write_all(file.get(), contents) || ::fsync(file.get()) != 0)
        return fail(errno);
    // Errors that only surface at close are reported too, and the temporary is removed.
    if (int const error_number = file.close(); error_number != 0) {
        ::unlink(temporary.c_str());
        return file_error(target, error_number);
    }
    if (before_rename)
        before_rename();
    // errno is saved before unlink can overwrite it.
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        int const error_number = errno;
        ::unlink(temporary.c_str());
        return file_error(target, error_number);
    }
    // The rename itself is durable only once the folder is.
    if (FileDescriptor const folder_file{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)})
        ::fsync(folder_file.get());
    return Done{};
}

void remove_stale_temporaries(std::filesystem::path const& target) {
    auto const folder = target.parent_path().empty() ? std::filesystem::path{"."} : target.parent_path();
    auto const prefix = temporary_prefix(target);
    std::error_code error;
    for (std::filesystem::directory_iterator entry{folder, error}, end; !error && entry != end;
         entry.increment(error)) {
        auto const name = entry->path().filename().string();
        // Only names of exactly the template's length count, so ".app.json.tmp-ab12CD" matches
        // while ".app.json.tmp-old" does not.
        if (name.size() != prefix.size() + TemporarySuffix.size() || !name.starts_with(prefix))
            continue;
        std::error_code ignored;
        // Failures on a single entry are ignored; a failing directory read simply ends the loop.
        if (entry->is_regular_file(ignored))
            std::filesystem::remove(entry->path(), ignored);
    }
}

} // namespace quarvane
