/*
 * Builds compact JSON text into one string as calls arrive. Each value method first calls
 * before_value, which places the separating comma. Opening a container pushes a flag onto
 * m_has_value and closing it pops that flag. key sets m_after_key so the value after it gets no
 * comma. Callers must pair every begin with its end and follow each key with exactly one value,
 * because nothing here checks nesting or where keys appear.
 */
#include "base/json_writer.h"

#include "base/utf8.h"

namespace quarvane {

// A value right after a key takes no comma. Otherwise the first value in a container only marks
// the container as holding a value, and each later value is preceded by ','. With no container
// open, nothing is added.
void JsonWriter::before_value() {
    if (m_after_key) {
        m_after_key = false;
        return;
    }
    if (!m_has_value.empty()) {
        if (m_has_value.back())
            m_out += ',';
        m_has_value.back() = true;
    }
}

JsonWriter& JsonWriter::begin_object() {
    before_value();
    m_out += '{';
    // The new container starts with no value, so its first member gets no comma. The container
    // itself was already counted in its parent by before_value.
    m_has_value.push_back(false);
    return *this;
}

JsonWriter& JsonWriter::end_object() {
    m_out += '}';
    // Closing adds no comma and pops the flag, so every end must match an earlier begin.
    m_has_value.pop_back();
    return *this;
}

JsonWriter& JsonWriter::begin_array() {
    before_value();
    m_out += '[';
    m_has_value.push_back(false);
    return *this;
}

JsonWriter& JsonWriter::end_array() {
    m_out += ']';
    m_has_value.pop_back();
    return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
    // The key goes through text, so it is escaped and gets any comma before it. Setting
    // m_after_key afterwards makes the following value skip its own comma.
    text(name);
    m_out += ':';
    m_after_key = true;
    return *this;
}

JsonWriter& JsonWriter::text(std::string_view value) {
    constexpr char Hex[] = "0123456789abcdef";
    before_value();
    m_out += '"';
    // The input is repaired to UTF-8 before escaping, so invalid bytes arrive as U+FFFD. Bytes of
    // 0x80 and above pass through unchanged.
    for (char const c : lossy_utf8(value)) {
        switch (c) {
        case '"':
            m_out += "\\\"";
            break;
        case '\\':
            m_out += "\\\\";
            break;
        case '\b':
            m_out += "\\b";
            break;
        case '\f':
            m_out += "\\f";
            break;
        case '\n':
            m_out += "\\n";
            break;
        case '\r':
            m_out += "\\r";
            break;
        case '\t':
            m_out += "\\t";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                m_out += "\\u00";
                m_out += Hex[(c >> 4) & 0xF];
                m_out += Hex[c & 0xF];
            } else {
                m_out += c;
            }
        }
    }
    m_out += '"';
    return *this;
}

JsonWriter& JsonWriter::integer(std::int64_t value) {
    before_value();
    m_out += std::to_string(value);
    return *this;
}

JsonWriter& JsonWriter::unsigned_integer(std::uint64_t value) {
    before_value();
    m_out += std::to_string(value);
    return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
    before_value();
    m_out += value ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::null() {
    before_value();
    m_out += "null";
    return *this;
}

JsonWriter& JsonWriter::optional_text(std::optional<std::string> const& value) {
    // An empty optional writes null, so a preceding key still gets its value.
    return value ? text(*value) : null();
}

JsonWriter& JsonWriter::optional_integer(std::optional<std::int64_t> value) {
    return value ? integer(*value) : null();
}

} // namespace quarvane
