#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarvane {

// Writes compact JSON in the order it is told, with no blanks; texts are repaired to UTF-8 first.
// The records and events the program sends to the page and the service are written with it, their
// members in declaration order. Values the host already holds as nlohmann::json (a store's
// entries, a host operation's answer) are written with their own dump().
class JsonWriter {
  public:
    JsonWriter& begin_object();
    JsonWriter& end_object();
    JsonWriter& begin_array();
    JsonWriter& end_array();
    // The key of the object member whose value comes next.
    JsonWriter& key(std::string_view name);

    JsonWriter& text(std::string_view value);
    JsonWriter& integer(std::int64_t value);
    JsonWriter& unsigned_integer(std::uint64_t value);
    JsonWriter& boolean(bool value);
    JsonWriter& null();
    JsonWriter& optional_text(std::optional<std::string> const& value);
    JsonWriter& optional_integer(std::optional<std::int64_t> value);

    std::string take() && { return std::move(m_out); }

  private:
    void before_value();

    std::string m_out;
    // One entry per open container: whether a value was written in it yet.
    std::vector<bool> m_has_value;
    bool m_after_key = false;
};

} // namespace quarvane
