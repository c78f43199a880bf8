#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quarvane::testing {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(TempDir const&) = delete;
    TempDir& operator=(TempDir const&) = delete;

    std::filesystem::path const& path() const { return m_path; }
    std::string str() const { return m_path.string(); }
    // Writes a file (and its parent folders) below the folder; returns its full path.
    std::filesystem::path write(std::string_view relative, std::string_view contents = {}) const;

  private:
    std::filesystem::path m_path;
};

} // namespace quarvane::testing
