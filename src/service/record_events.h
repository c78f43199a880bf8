#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quarvane {

// One parser event of a reply. Numbers keep only what a field can accept: a signed 64-bit integer,
// or the reason why the number is none.
enum class EventKind : std::uint8_t {
    Null,
    Boolean,
    Integer,
    TooLarge, // an integer beyond the signed 64-bit range
    Fraction, // a number with a fraction or an exponent
    Text,
    BeginObject,
    Key,
    EndObject,
    BeginArray,
    EndArray,
};

// One event as read back: a text points into the events that hold it.
struct Event {
    EventKind kind;
    bool boolean = false;
    std::int64_t integer = 0;
    std::string_view text; // a string's or a key's decoded text
};

// "a number", "an object": how a rule names what it found instead.
std::string_view describe(EventKind kind);

// The events of one reply, packed one after the other: a kind byte, then a boolean's byte, an
// integer as a variable-length number or a text's length and bytes, so that a reply's events take
// at most the reply's size, however small its values are.
class EventTape {
  public:
    // No event takes more bytes than the JSON text it comes from, the separator after it counted;
    // the tape of a text is reserved at once and never moved while it grows.
    void reserve_for(std::string_view text) { m_bytes.reserve(text.size() + 1); }
    void add(EventKind kind);
    void add_boolean(bool value);
    void add_integer(std::int64_t value);
    void add_text(EventKind kind, std::string_view text);

    // Where the event after the one at AT begins is set in AT.
    Event read(std::size_t& at) const;
    EventKind kind_at(std::size_t at) const { return static_cast<EventKind>(m_bytes[at]); }
    std::size_t size() const { return m_bytes.size(); }

  private:
    void add_number(std::uint64_t value);
    std::uint64_t read_number(std::size_t& at) const;

    std::string m_bytes;
};

struct Collected {
    EventTape events;
    std::string syntax_error; // empty when the text is one JSON value and nothing else
};

// The events of a text that is one JSON value; numbers beyond the double range, which the parser
// refuses though JSON allows them, read as numbers that no field accepts.
Collected collect_events(std::string_view text);

} // namespace quarvane
