#pragma once

#include "base/file_descriptor.h"

namespace quarvane {

// Opens a regular file, or a symbolic link to one, for reading only, close-on-exec. A FIFO named
// like a file would block the open until a writer came and a device would give bytes for ever, so
// the open does not wait and anything else fails: no descriptor, with errno EISDIR for a folder, as
// its first read would report, and ENXIO for any other kind, as the system reports for a socket.
FileDescriptor open_regular_file(char const* path);

} // namespace quarvane
