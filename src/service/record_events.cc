#include "service/record_events.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

namespace quarvane {
namespace {

// Records the parser's events: the library checks the JSON grammar, the UTF-8 of strings and
// the end of the input, and tells integers from other numbers, while the records' own rules
// (duplicate keys among them) are applied to the events afterwards.
class EventCollector final : public nlohmann::json_sax<nlohmann::json> {
  public:
    EventTape events;
    std::string syntax_error;
    bool number_overflow = false;

    bool null() override { return add(EventKind::Null); }
    bool boolean(bool value) override {
        events.add_boolean(value);
        return true;
    }
    bool number_integer(number_integer_t value) override {
        events.add_integer(value);
        return true;
    }
    bool number_unsigned(number_unsigned_t value) override {
        if (value > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max()))
            return add(EventKind::TooLarge);
        events.add_integer(static_cast<std::int64_t>(value));
        return true;
    }
    // Integers beyond 64 bits also arrive here; their text tells them from 1.0 or 1e3.
    bool number_float(number_float_t, string_t const& text) override {
        bool const fraction = text.find_first_of(".eE") != string_t::npos;
        return add(fraction ? EventKind::Fraction : EventKind::TooLarge);
    }
    bool string(string_t& value) override {
        events.add_text(EventKind::Text, value);
        return true;
    }
    // JSON text has no binary values; the parser never reports one.
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return add(EventKind::BeginObject); }
    bool key(string_t& value) override {
        events.add_text(EventKind::Key, value);
        return true;
    }
    bool end_object() override { return add(EventKind::EndObject); }
    bool start_array(std::size_t) override { return add(EventKind::BeginArray); }
    bool end_array() override { return add(EventKind::EndArray); }
    bool parse_error(std::size_t, std::string const&, nlohmann::detail::exception const& error) override {
        // 406: a number beyond the double range, which the library refuses though JSON allows it.
        number_overflow = error.id == 406;
        std::string_view what = error.what();
        if (auto const end = what.find("] "); end != std::string_view::npos)
            what.remove_prefix(end + 2);
        syntax_error = what;
        return false;
    }

  private:
    bool add(EventKind kind) {
        events.add(kind);
        return true;
    }
};

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)? and nothing else.
bool is_json_number(std::string_view run) {
    std::size_t i = 0;
    auto const digits = [&] {
        std::size_t const start = i;
        while (i < run.size() && is_digit(run[i]))
            ++i;
        return i - start;
    };
    if (i < run.size() && run[i] == '-')
        ++i;
    if (i < run.size() && run[i] == '0') {
        ++i;
    } else if (digits() == 0) {
        return false;
    }
    if (i < run.size() && run[i] == '.') {
        ++i;
        if (digits() == 0)
            return false;
    }
    if (i < run.size() && (run[i] == 'e' || run[i] == 'E')) {
        ++i;
        if (i < run.size() && (run[i] == '+' || run[i] == '-'))
            ++i;
        if (digits() == 0)
            return false;
    }
    return i == run.size();
}

// Whether a valid JSON number is too large in magnitude for a double (not merely too small).
bool overflows_double(std::string_view number) {
    double value = 0;
    if (std::from_chars(number.data(), number.data() + number.size(), value).ec !=
        std::errc::result_out_of_range)
        return false;
    // Out of range either way: the power of ten of the first significant digit tells which.
    std::size_t i = number.starts_with('-') ? 1 : 0;
    std::size_t const integer_start = i;
    while (i < number.size() && is_digit(number[i]))
        ++i;
    std::string_view const integer = number.substr(integer_start, i - integer_start);
    std::string_view fraction;
    if (i < number.size() && number[i] == '.') {
        std::size_t const fraction_start = ++i;
        while (i < number.size() && is_digit(number[i]))
            ++i;
        fraction = number.substr(fraction_start, i - fraction_start);
    }
    std::int64_t magnitude = 0;
    if (auto const first = integer.find_first_not_of('0'); first != std::string_view::npos)
        magnitude = static_cast<std::int64_t>(integer.size() - 1 - first);
    else if (auto const first_fraction = fraction.find_first_not_of('0');
             first_fraction != std::string_view::npos)
        magnitude = -static_cast<std::int64_t>(first_fraction + 1);
    else
        return false;
    std::int64_t exponent = 0;
    if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
        ++i;
        bool const negative = i < number.size() && number[i] == '-';
        if (i < number.size() && (number[i] == '-' || number[i] == '+'))
            ++i;
        for (; i < number.size(); ++i)
            exponent = std::min<std::int64_t>(exponent * 10 + (number[i] - '0'), 1'000'000'000);
        if (negative)
            exponent = -exponent;
    }
    return magnitude + exponent >= 0;
}

// The same text with every number beyond the double range outside strings turned into "0e0...0"
// of the same length: still a valid number with an exponent, which no field accepts anyway, so
// what the reply means to the records does not change.
std::string tame_overflowing_numbers(std::string_view reply) {
    std::string text{reply};
    bool in_string = false;
    std::size_t i = 0;
    while (i < text.size()) {
        char const c = text[i];
        if (in_string) {
            if (c == '\\')
                i += 2;
            else {
                in_string = c != '"';
                ++i;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
            ++i;
            continue;
        }
        if (c != '-' && !is_digit(c)) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() &&
               (is_digit(text[end]) || std::string_view{"+-.eE"}.find(text[end]) != std::string_view::npos))
            ++end;
        std::string_view const run{text.data() + i, end - i};
        if (is_json_number(run) && overflows_double(run)) {
            std::fill(text.begin() + static_cast<std::ptrdiff_t>(i),
                      text.begin() + static_cast<std::ptrdiff_t>(end), '0');
            text[i + 1] = 'e';
        }
        i = end;
    }
    return text;
}

} // namespace

void EventTape::add(EventKind kind) {
    m_bytes += static_cast<char>(kind);
}

void EventTape::add_boolean(bool value) {
    add(EventKind::Boolean);
    m_bytes += static_cast<char>(value);
}

// Zigzag: small magnitudes of either sign take few bytes.
void EventTape::add_integer(std::int64_t value) {
    add(EventKind::Integer);
    auto const bits = static_cast<std::uint64_t>(value);
    add_number((bits << 1) ^ (value < 0 ? ~std::uint64_t{0} : 0));
}

void EventTape::add_text(EventKind kind, std::string_view text) {
    add(kind);
    add_number(text.size());
    m_bytes += text;
}

// Seven bits a byte, the lowest first; the top bit tells that more follow.
void EventTape::add_number(std::uint64_t value) {
    while (value >= 0x80) {
        m_bytes += static_cast<char>((value & 0x7f) | 0x80);
        value >>= 7;
    }
    m_bytes += static_cast<char>(value);
}

std::uint64_t EventTape::read_number(std::size_t& at) const {
    std::uint64_t value = 0;
    for (int shift = 0;; shift += 7) {
        auto const byte = static_cast<std::uint8_t>(m_bytes[at++]);
        value |= std::uint64_t{byte & 0x7fu} << shift;
        if (byte < 0x80)
            return value;
    }
}

Event EventTape::read(std::size_t& at) const {
    Event event{kind_at(at++), false, 0, {}};
    switch (event.kind) {
    case EventKind::Boolean:
        event.boolean = m_bytes[at++] != 0;
        break;
    case EventKind::Integer: {
        std::uint64_t const zigzag = read_number(at);
        event.integer = static_cast<std::int64_t>((zigzag >> 1) ^ (~(zigzag & 1) + 1));
        break;
    }
    case EventKind::Text:
    case EventKind::Key: {
        auto const length = static_cast<std::size_t>(read_number(at));
        event.text = std::string_view{m_bytes}.substr(at, length);
        at += length;
        break;
    }
    default:
        break;
    }
    return event;
}

std::string_view describe(EventKind kind) {
    switch (kind) {
    case EventKind::Null:
        return "null";
    case EventKind::Boolean:
        return "a boolean";
    case EventKind::Integer:
    case EventKind::TooLarge:
    case EventKind::Fraction:
        return "a number";
    case EventKind::Text:
        return "a string";
    case EventKind::BeginObject:
        return "an object";
    case EventKind::BeginArray:
        return "an array";
    case EventKind::Key:
    case EventKind::EndObject:
    case EventKind::EndArray:
        break;
    }
    return "the end of a container";
}

Collected collect_events(std::string_view text) {
    EventCollector collector;
    collector.events.reserve_for(text);
    bool const parsed = nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &collector);
    if (!parsed && collector.number_overflow) {
        std::string const tamed = tame_overflowing_numbers(text);
        collector = EventCollector{};
        collector.events.reserve_for(tamed);
        if (nlohmann::json::sax_parse(tamed.data(), tamed.data() + tamed.size(), &collector))
            return {std::move(collector.events), {}};
    } else if (parsed) {
        return {std::move(collector.events), {}};
    }
    return {EventTape{}, collector.syntax_error.empty() ? "not a JSON value" : collector.syntax_error};
}

} // namespace quarvane
