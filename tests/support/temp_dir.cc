/*
 * Makes a unique folder with mkdtemp, which replaces the XXXXXX in the pattern, and removes the
 * whole tree on destruction with errors ignored. write creates missing parent folders and writes
 * the bytes unchanged in binary mode, replacing an existing file.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace quarvane::testing {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quarvane-test-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot make a temporary folder");
    m_path = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored; // a test that already failed must not throw from here
    std::filesystem::remove_all(m_path, ignored);
}

std::filesystem::path TempDir::write(std::string_view relative, std::string_view contents) const {
    auto const file = m_path / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out{file, std::ios::binary};
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    return file;
}

} // namespace quarvane::testing
