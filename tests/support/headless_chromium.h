#pragma once

#include "support/temp_dir.h"

#include <string>
#include <sys/types.h>

namespace quarvane::testing {

// Debian's Chromium, headless, with a fresh profile, opened on one address. It runs in a process
// group of its own; the destructor ends every process it started and removes the profile.
class HeadlessChromium {
  public:
    HeadlessChromium() = default;
    ~HeadlessChromium();
    HeadlessChromium(HeadlessChromium const&) = delete;
    HeadlessChromium& operator=(HeadlessChromium const&) = delete;

    // Starts it on `url`; false when it cannot be started (see log()).
    bool open(std::string const& url);
    // Ends it and waits until none of its processes runs any more.
    void stop();
    // What it printed.
    std::string log() const;

  private:
    TempDir m_folder;
    pid_t m_pid = -1;
};

} // namespace quarvane::testing
