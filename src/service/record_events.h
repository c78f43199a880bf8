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

struct Event {
    EventKind kind;
    bool boolean = false;
    std::int64_t integer = 0;
    std::string text; // a string's or a key's decoded text
};

// "a number", "an object": how a rule names what it found instead.
std::string_view describe(EventKind kind);

struct Collected {
    std::vector<Event> events;
    std::string syntax_error; // empty when the text is one JSON value and nothing else
};

// The events of a text that is one JSON value; numbers beyond the double range, which the parser
// refuses though JSON allows them, read as numbers that no field accepts.
Collected collect_events(std::string_view text);

} // namespace quarvane
