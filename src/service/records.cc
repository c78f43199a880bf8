/*
 * Reads upload results and exchange responses from a server's JSON reply, and writes upload
 * results, reports, conflicts, sign-in results and exchange requests as JSON text. Reading runs in
 * stages: read_reply rejects a byte order mark or a NUL byte, collect_events has the nlohmann SAX
 * parser turn the text into a flat list of events (retrying once if a number is beyond the double
 * range), and Reader walks that list with one cursor, matching each record to a RecordShape that
 * allows either an object keyed by name or a positional array. A broken rule is thrown as
 * Unreadable and becomes a RecordFailure at read_reply. Writing appends keys and escaped strings
 * straight onto a std::string.
 */
#include "service/records.h"

#include "command/utf8.h"
#include "service/http.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

namespace quarvane {
namespace {

// Reading --------------------------------------------------------------------------------------

// One parser event. Numbers keep only what a field can accept: a signed 64-bit integer, or the
// reason why the number is none.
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

// Which payload field holds meaning depends on kind: boolean only for Boolean, integer only for
// Integer, text only for Text and Key; the others stay at their defaults.
struct Event {
    EventKind kind;
    bool boolean = false;
    std::int64_t integer = 0;
    std::string text; // a string's or a key's decoded text
};

// Names what was found, for use in failure details; Key and the two closing kinds are not values,
// so they share the closing wording after the switch.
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

// Records the parser's events: the library checks the JSON grammar, the UTF-8 of strings and
// the end of the input, and tells integers from other numbers, while the records' own rules
// (duplicate keys among them) are applied to the events afterwards.
class EventCollector final : public nlohmann::json_sax<nlohmann::json> {
  public:
    // Filled in parse order; after a successful sax_parse it holds exactly one complete JSON
    // value, every container closed.
    std::vector<Event> events;
    // The library's message with its bracketed exception id removed; left empty when parsing
    // succeeded.
    std::string syntax_error;
    // True only when the parse stopped on error 406, which makes collect_events retry with tamed
    // numbers.
    bool number_overflow = false;

    bool null() override { return add(EventKind::Null); }
    bool boolean(bool value) override {
        events.push_back(Event{EventKind::Boolean, value, 0, {}});
        return true;
    }
    bool number_integer(number_integer_t value) override {
        events.push_back(Event{EventKind::Integer, false, value, {}});
        return true;
    }
    // Non-negative integers up to 2^64-1 arrive here; anything above INT64_MAX, such as
    // 9223372036854775808, becomes TooLarge rather than being cast to a negative value, while
    // smaller ones convert unchanged.
    bool number_unsigned(number_unsigned_t value) override {
        if (value > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max()))
            return add(EventKind::TooLarge);
        events.push_back(Event{EventKind::Integer, false, static_cast<std::int64_t>(value), {}});
        return true;
    }
    // Integers beyond 64 bits also arrive here; their text tells them from 1.0 or 1e3.
    bool number_float(number_float_t, string_t const& text) override {
        // The raw number text decides: "1.0" and "1e3" contain '.' or 'e' and are Fraction, while
        // "18446744073709551616" has neither and is TooLarge.
        bool const fraction = text.find_first_of(".eE") != string_t::npos;
        return add(fraction ? EventKind::Fraction : EventKind::TooLarge);
    }
    bool string(string_t& value) override {
        events.push_back(Event{EventKind::Text, false, 0, std::move(value)});
        return true;
    }
    // JSON text has no binary values; the parser never reports one.
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return add(EventKind::BeginObject); }
    bool key(string_t& value) override {
        events.push_back(Event{EventKind::Key, false, 0, std::move(value)});
        return true;
    }
    bool end_object() override { return add(EventKind::EndObject); }
    bool start_array(std::size_t) override { return add(EventKind::BeginArray); }
    bool end_array() override { return add(EventKind::EndArray); }
    // Returning false ends parsing, so sax_parse returns false and collect_events reads
    // syntax_error and number_overflow.
    bool parse_error(std::size_t, std::string const&, nlohmann::detail::exception const& error) override {
        // 406: a number beyond the double range, which the library refuses though JSON allows it.
        number_overflow = error.id == 406;
        // Everything up to the first "] " is dropped so that the detail starts with the message
        // itself rather than the library's bracketed exception id.
        std::string_view what = error.what();
        if (auto const end = what.find("] "); end != std::string_view::npos)
            what.remove_prefix(end + 2);
        syntax_error = what;
        return false;
    }

  private:
    // Used for the kinds that carry no payload.
    bool add(EventKind kind) {
        events.push_back(Event{kind, false, 0, {}});
        return true;
    }
};

// Only ASCII '0' to '9' count, with no dependence on the locale.
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)? and nothing else.
bool is_json_number(std::string_view run) {
    // Examples: "-0.5e+3" passes; "1." fails because no digit follows the point; "-" fails because
    // no digit follows the sign.
    std::size_t i = 0;
    auto const digits = [&] {
        std::size_t const start = i;
        while (i < run.size() && is_digit(run[i]))
            ++i;
        return i - start;
    };
    if (i < run.size() && run[i] == '-')
        ++i;
    // A leading zero takes no further digits, so "01" stops at index 1 and fails the final check.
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
    // Any leftover character, such as the second '-' of "1-2", means the run is not one number.
    return i == run.size();
}

// Whether a valid JSON number is too large in magnitude for a double (not merely too small).
bool overflows_double(std::string_view number) {
    // from_chars reports result_out_of_range both for values too large and for values too small,
    // so the rest of the function works out which case applies.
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
    // The magnitude is the power of ten of the first nonzero digit: "123" has first = 0 and size
    // 3, giving 2.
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
    // "1e309" gives 0 + 309 >= 0 and so counts as too large; "1e-400" gives 0 - 400 < 0 and is
    // merely too small.
    return magnitude + exponent >= 0;
}

// The same text with every number beyond the double range outside strings turned into "0e0...0"
// of the same length: still a valid number with an exponent, which no field accepts anyway, so
// what the reply means to the records does not change.
std::string tame_overflowing_numbers(std::string_view reply) {
    // Works on a copy, so the reply passed in is left unchanged.
    std::string text{reply};
    bool in_string = false;
    std::size_t i = 0;
    while (i < text.size()) {
        char const c = text[i];
        if (in_string) {
            // A backslash skips the escaped character too, so an escaped quote does not end the
            // string.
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
        // Outside strings only a '-' or a digit can start a number; the keywords true, false and
        // null contain neither.
        if (c != '-' && !is_digit(c)) {
            ++i;
            continue;
        }
        // The run reaches over every digit, sign, point and exponent letter that follows, so one
        // malformed number stays one run.
        std::size_t end = i;
        while (end < text.size() &&
               (is_digit(text[end]) || std::string_view{"+-.eE"}.find(text[end]) != std::string_view::npos))
            ++end;
        std::string_view const run{text.data() + i, end - i};
        // Runs that are not exactly one JSON number are left as they are, for the parser to
        // reject.
        if (is_json_number(run) && overflows_double(run)) {
            // For example "1e400" (five bytes) becomes "0e000": all zeros, then 'e' at the second
            // byte. The parser then reports it as a number with an exponent, so any field reading
            // it refuses it as not an integer.
            std::fill(text.begin() + static_cast<std::ptrdiff_t>(i),
                      text.begin() + static_cast<std::ptrdiff_t>(end), '0');
            text[i + 1] = 'e';
        }
        i = end;
    }
    return text;
}

struct Collected {
    std::vector<Event> events;
    std::string syntax_error; // empty when the text is one JSON value and nothing else
};

Collected collect_events(std::string_view text) {
    EventCollector collector;
    // The whole text is parsed in one call, and the library requires it to end after the single
    // value.
    bool const parsed = nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &collector);
    // Only error 406 leads to a retry; any other syntax error goes straight to the failure below.
    if (!parsed && collector.number_overflow) {
        std::string const tamed = tame_overflowing_numbers(text);
        // A fresh collector discards the events and the error kept from the failed first pass.
        collector = EventCollector{};
        if (nlohmann::json::sax_parse(tamed.data(), tamed.data() + tamed.size(), &collector))
            return {std::move(collector.events), {}};
    } else if (parsed) {
        return {std::move(collector.events), {}};
    }
    // The fallback covers a parse that failed without the library reporting an error message.
    return {{}, collector.syntax_error.empty() ? "not a JSON value" : collector.syntax_error};
}

// Thrown inside this file only, from where a rule is broken to the reader's entry.
struct Unreadable {
    // The failure that read_reply returns once the throw reaches it.
    RecordFailure failure;
};

// Declared noreturn so that read_integer and read_record need no return after their last refusal.
[[noreturn]] void refuse(std::string_view record, std::string detail) {
    throw Unreadable{RecordFailure{std::string{record}, std::move(detail)}};
}

// The order of keys gives each field's index for read_field, and also its position in the array
// form.
template <std::size_t N> struct RecordShape {
    std::string_view name;
    std::string_view positional;
    std::array<std::string_view, N> keys;
    // Checked only for the object form; the array form is governed by fewest_elements instead.
    std::array<bool, N> required; // an absent key makes the reply unreadable
    std::size_t fewest_elements;  // the positional form may leave out the fields after these
};

// Only ok is needed as an object; as an array, the first three elements (ok, reports, message)
// must be present.
constexpr RecordShape<6> UploadResultShape{
    "struct UploadResult",
    "struct UploadResult with 6 elements",
    {"ok", "reports", "message", "auth_failed", "duplicate", "conflicts"},
    {true, false, false, false, false, false},
    3,
};
// The empty braces leave every key optional in the object form, while the array form must carry
// all four elements.
constexpr RecordShape<4> UploadedReportShape{
    "struct UploadedReport",
    "struct UploadedReport with 4 elements",
    {"code", "title", "fights", "players"},
    {},
    4,
};
// As an object, a conflict missing startTime keeps start_time at the zero from value
// initialisation.
constexpr RecordShape<4> ConflictShape{
    "struct Conflict",
    "struct Conflict with 4 elements",
    {"zone", "startTime", "existingCode", "existingTitle"},
    {},
    4,
};
constexpr RecordShape<5> ExchangeRespShape{
    "struct ExchangeResp",
    "struct ExchangeResp with 5 elements",
    {"ok", "token", "workspace", "group", "error"},
    {true, false, false, false, false},
    5,
};
// Both fields are needed in either form, since the required flags and fewest_elements are both
// all.
constexpr RecordShape<2> WorkspaceShape{
    "struct Workspace", "struct Workspace with 2 elements", {"id", "name"}, {true, true}, 2,
};
constexpr RecordShape<2> GroupShape{
    "struct Group", "struct Group with 2 elements", {"id", "name"}, {true, true}, 2,
};

// Where a value is being read: the record in its given form, and the field's key.
struct Field {
    // Either shape.name or shape.positional, depending on which form the record arrived in, so
    // that a failure names the form it saw.
    std::string_view record;
    std::string_view key;
};

std::string backticked(std::string_view key) {
    return "`" + std::string{key} + "`";
}

// Reads records from the events of one complete JSON value, which the parser has already
// checked, so every container is closed.
class Reader {
  public:
    // Keeps a reference to the events, so they must outlive the reader; read_reply keeps them
    // alive in its Collected value.
    explicit Reader(std::vector<Event> const& events) : m_events(events) {}

    // The switch cases follow the index of each key in UploadResultShape.keys.
    UploadResult read_upload_result() {
        return read_record<UploadResult>(UploadResultShape,
                                         [this](UploadResult& result, std::size_t index, Field field) {
                                             switch (index) {
                                             case 0:
                                                 result.ok = read_bool(field);
                                                 break;
                                             case 1:
                                                 result.reports = read_uploaded_reports(field);
                                                 break;
                                             case 2:
                                                 result.message = read_optional_text(field);
                                                 break;
                                             case 3:
                                                 result.auth_failed = read_bool(field);
                                                 break;
                                             case 4:
                                                 result.duplicate = read_bool(field);
                                                 break;
                                             case 5:
                                                 result.conflicts = read_conflicts(field);
                                                 break;
                                             }
                                         });
    }

    ExchangeResp read_exchange_resp() {
        return read_record<ExchangeResp>(ExchangeRespShape,
                                         [this](ExchangeResp& resp, std::size_t index, Field field) {
                                             switch (index) {
                                             case 0:
                                                 resp.ok = read_bool(field);
                                                 break;
                                             case 1:
                                                 resp.token = read_optional_text(field);
                                                 break;
                                             case 2:
                                                 // The field argument goes unused here;
                                                 // read_workspace reads a null or a nested record,
                                                 // and its failures name the workspace record rather
                                                 // than this one.
                                                 resp.workspace = read_workspace();
                                                 break;
                                             case 3:
                                                 resp.group = read_group();
                                                 break;
                                             case 4:
                                                 resp.error = read_optional_text(field);
                                                 break;
                                             }
                                         });
    }

    // read_reply checks this after a top-level read to confirm that every event was used.
    bool at_end() const { return m_next == m_events.size(); }

  private:
    // Each element is read as a full record, so the list may mix object and array forms.
    std::vector<UploadedReport> read_uploaded_reports(Field field) {
        std::vector<UploadedReport> reports;
        open_list(field);
        while (peek() != EventKind::EndArray)
            reports.push_back(read_uploaded_report());
        // Consumes the closing EndArray that ended the loop.
        take();
        return reports;
    }

    UploadedReport read_uploaded_report() {
        return read_record<UploadedReport>(UploadedReportShape,
                                           [this](UploadedReport& report, std::size_t index, Field field) {
                                               switch (index) {
                                               case 0:
                                                   report.code = read_optional_text(field);
                                                   break;
                                               case 1:
                                                   report.title = read_optional_text(field);
                                                   break;
                                               case 2:
                                                   report.fights = read_optional_integer(field);
                                                   break;
                                               case 3:
                                                   report.players = read_optional_integer(field);
                                                   break;
                                               }
                                           });
    }

    std::vector<Conflict> read_conflicts(Field field) {
        std::vector<Conflict> conflicts;
        open_list(field);
        while (peek() != EventKind::EndArray)
            conflicts.push_back(read_conflict());
        take();
        return conflicts;
    }

    Conflict read_conflict() {
        return read_record<Conflict>(ConflictShape,
                                     [this](Conflict& conflict, std::size_t index, Field field) {
                                         switch (index) {
                                         case 0:
                                             conflict.zone = read_optional_text(field);
                                             break;
                                         case 1:
                                             // Unlike the other conflict fields, startTime does
                                             // not accept null.
                                             conflict.start_time = read_integer(field);
                                             break;
                                         case 2:
                                             conflict.existing_code = read_optional_text(field);
                                             break;
                                         case 3:
                                             conflict.existing_title = read_optional_text(field);
                                             break;
                                         }
                                     });
    }

    // `null` is a workspace that is not there.
    std::optional<Workspace> read_workspace() {
        if (take_null())
            return std::nullopt;
        return read_record<Workspace>(WorkspaceShape,
                                      [this](Workspace& workspace, std::size_t index, Field field) {
                                          if (index == 0)
                                              workspace.id = read_integer(field);
                                          else
                                              workspace.name = read_text(field);
                                      });
    }

    // `null` is a group that is not there.
    std::optional<Group> read_group() {
        if (take_null())
            return std::nullopt;
        return read_record<Group>(GroupShape, [this](Group& group, std::size_t index, Field field) {
            if (index == 0)
                group.id = read_integer(field);
            else
                group.name = read_text(field);
        });
    }

    // Trace: {"ok":true,"extra":[1,2]} reads ok and skips extra with its whole value; a second
    // "ok" is refused as given twice. [true,[],null] fills ok, reports and message, and a count of
    // 3 meets fewest_elements; [true] is refused with "only 1 element".
    template <typename Record, std::size_t N, typename ReadField>
    Record read_record(RecordShape<N> const& shape, ReadField read_field) {
        Record record{};
        // Takes the opening event itself, so the cursor must sit on the record's first event when
        // this is called.
        EventKind const opening = take().kind;
        if (opening == EventKind::BeginObject) {
            std::array<bool, N> seen{};
            while (peek() == EventKind::Key) {
                // The reference into m_events stays valid, because the event vector never changes
                // while it is read.
                std::string const& key = take().text;
                auto const found = std::find(shape.keys.begin(), shape.keys.end(), key);
                // Unknown keys are ignored together with their whole value, however deeply nested.
                if (found == shape.keys.end()) {
                    skip_value();
                    continue;
                }
                auto const index = static_cast<std::size_t>(found - shape.keys.begin());
                if (seen[index])
                    refuse(shape.name, backticked(key) + " given twice");
                seen[index] = true;
                read_field(record, index, Field{shape.name, *found});
            }
            // In a parsed object the loop can only stop at EndObject, which this consumes.
            take();
            for (std::size_t index = 0; index < N; ++index) {
                if (shape.required[index] && !seen[index])
                    refuse(shape.name, backticked(shape.keys[index]) + " missing");
            }
            return record;
        }
        if (opening == EventKind::BeginArray) {
            std::size_t count = 0;
            while (peek() != EventKind::EndArray) {
                // Refused before an element past the last key could be read.
                if (count == N)
                    refuse(shape.positional, "more than " + std::to_string(N) + " elements");
                read_field(record, count, Field{shape.positional, shape.keys[count]});
                ++count;
            }
            take();
            if (count < shape.fewest_elements)
                refuse(shape.positional,
                       "only " + std::to_string(count) + (count == 1 ? " element" : " elements"));
            return record;
        }
        // A bare string, for example, gives "expected an object or an array, found a string".
        refuse(shape.name, "expected an object or an array, found " + std::string{describe(opening)});
    }

    void open_list(Field field) {
        // Takes the opening event; on success the cursor sits on the first element or on the
        // EndArray.
        EventKind const kind = take().kind;
        if (kind != EventKind::BeginArray)
            refuse(field.record,
                   backticked(field.key) + " must be an array, found " + std::string{describe(kind)});
    }

    bool read_bool(Field field) {
        // The reference stays valid because the event vector is never resized while it is read.
        Event const& event = take();
        if (event.kind != EventKind::Boolean)
            refuse(field.record, backticked(field.key) + " must be true or false, found " +
                                     std::string{describe(event.kind)});
        return event.boolean;
    }

    std::int64_t read_integer(Field field) {
        Event const& event = take();
        switch (event.kind) {
        case EventKind::Integer:
            return event.integer;
        case EventKind::TooLarge:
            // refuse never returns, so these cases do not fall through into one another.
            refuse(field.record, backticked(field.key) + " is beyond the signed 64-bit range");
        case EventKind::Fraction:
            refuse(field.record, backticked(field.key) + " must be an integer without fraction or exponent");
        default:
            refuse(field.record,
                   backticked(field.key) + " must be an integer, found " + std::string{describe(event.kind)});
        }
    }

    // null yields an empty optional; any other value must pass read_integer.
    std::optional<std::int64_t> read_optional_integer(Field field) {
        if (take_null())
            return std::nullopt;
        return read_integer(field);
    }

    std::string read_text(Field field) {
        Event const& event = take();
        if (event.kind != EventKind::Text)
            refuse(field.record,
                   backticked(field.key) + " must be a string, found " + std::string{describe(event.kind)});
        // Returns a copy, because the event is shared and const.
        return event.text;
    }

    std::optional<std::string> read_optional_text(Field field) {
        if (take_null())
            return std::nullopt;
        return read_text(field);
    }

    bool take_null() {
        // The cursor moves only when the next event is a null.
        if (peek() != EventKind::Null)
            return false;
        take();
        return true;
    }

    // Depth counts open containers; a scalar leaves it at zero, so the loop ends after one event.
    // For [1,{"a":2}] the depth runs 1, 1, 2, 2, 2, 1, 0, and keys are passed over like scalars.
    void skip_value() {
        std::size_t depth = 0;
        do {
            switch (take().kind) {
            case EventKind::BeginObject:
            case EventKind::BeginArray:
                ++depth;
                break;
            case EventKind::EndObject:
            case EventKind::EndArray:
                --depth;
                break;
            default:
                break;
            }
        } while (depth > 0);
    }

    EventKind peek() const { return at(m_next).kind; }
    Event const& take() { return at(m_next++); }

    // All cursor reads pass through here, so this check covers both peek and take.
    Event const& at(std::size_t index) const {
        // The parser only hands over complete values; running past them is a fault of this file.
        if (index >= m_events.size())
            throw std::logic_error("record reader ran past the end of the reply");
        return m_events[index];
    }

    // A reference, not a copy; see the constructor.
    std::vector<Event> const& m_events;
    std::size_t m_next = 0;
};

// The record name is the one shown in every failure that arises before a Reader starts.
template <typename Record>
RecordResult<Record> read_reply(std::string_view reply, std::string_view record, Record (Reader::*read)()) {
    // The library skips a byte order mark, which is not whitespace.
    if (reply.starts_with("\xEF\xBB\xBF"))
        return RecordFailure{std::string{record}, "a byte order mark before the value"};
    // The library takes a NUL byte for the end of the input; JSON has no place for one.
    if (reply.find('\0') != std::string_view::npos)
        return RecordFailure{std::string{record}, "a NUL byte in the reply"};
    // Parsing finishes before any record rule is checked, so a syntax error is reported ahead of
    // any rule the record breaks.
    Collected const collected = collect_events(reply);
    if (!collected.syntax_error.empty())
        return RecordFailure{std::string{record}, collected.syntax_error};
    try {
        Reader reader{collected.events};
        Record value = (reader.*read)();
        // This logic_error, like the one in at, is not caught here and leaves read_reply.
        if (!reader.at_end())
            throw std::logic_error("record reader stopped before the end of the reply");
        return value;
    } catch (Unreadable& unreadable) {
        return std::move(unreadable.failure);
    }
}

// Writing --------------------------------------------------------------------------------------

void append_text(std::string& out, std::string_view text) {
    constexpr char Hex[] = "0123456789abcdef";
    out += '"';
    for (char const c : lossy_utf8(text)) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                out += "\\u00";
                out += Hex[(c >> 4) & 0xF];
                out += Hex[c & 0xF];
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

void append_optional_text(std::string& out, std::optional<std::string> const& text) {
    if (text)
        append_text(out, *text);
    else
        out += "null";
}

void append_integer(std::string& out, std::int64_t value) {
    out += std::to_string(value);
}

void append_optional_integer(std::string& out, std::optional<std::int64_t> value) {
    if (value)
        append_integer(out, *value);
    else
        out += "null";
}

void append_bool(std::string& out, bool value) {
    out += value ? "true" : "false";
}

// The key is written without escaping, so only plain keys fit; every caller passes a literal.
void append_key(std::string& out, std::string_view key) {
    out += '"';
    out += key;
    out += "\":";
}

} // namespace

// The error text is the generic decode failure from http_error_text, while the record and the
// detail are kept apart for cause().
RecordFailure::RecordFailure(std::string record, std::string detail)
    : Error{http_error_text(HttpFailure::Decode)}, record(std::move(record)), detail(std::move(detail)) {}

// Yields text such as "struct Workspace: `id` missing".
std::string RecordFailure::cause() const {
    return record + ": " + detail;
}

RecordResult<UploadResult> read_upload_result(std::string_view reply) {
    return read_reply(reply, UploadResultShape.name, &Reader::read_upload_result);
}

RecordResult<ExchangeResp> read_exchange_resp(std::string_view reply) {
    return read_reply(reply, ExchangeRespShape.name, &Reader::read_exchange_resp);
}

// Commas are placed by hand: the one after message is always followed by auth_failed, so an absent
// message leaves no stray comma.
std::string write_upload_result(UploadResult const& result) {
    std::string out = "{";
    append_key(out, "ok");
    append_bool(out, result.ok);
    out += ',';
    append_key(out, "reports");
    out += '[';
    // A comma goes before each element after the first, so an empty list gives "[]".
    for (std::size_t i = 0; i < result.reports.size(); ++i) {
        if (i > 0)
            out += ',';
        // The nested writers return complete objects, which are appended unchanged.
        out += write_uploaded_report(result.reports[i]);
    }
    out += "],";
    if (result.message) {
        append_key(out, "message");
        append_text(out, *result.message);
        out += ',';
    }
    append_key(out, "auth_failed");
    append_bool(out, result.auth_failed);
    out += ',';
    append_key(out, "duplicate");
    append_bool(out, result.duplicate);
    out += ',';
    append_key(out, "conflicts");
    out += '[';
    for (std::size_t i = 0; i < result.conflicts.size(); ++i) {
        if (i > 0)
            out += ',';
        out += write_conflict(result.conflicts[i]);
    }
    out += "]}";
    return out;
}

std::string write_uploaded_report(UploadedReport const& report) {
    std::string out = "{";
    append_key(out, "code");
    append_optional_text(out, report.code);
    out += ',';
    append_key(out, "title");
    append_optional_text(out, report.title);
    out += ',';
    append_key(out, "fights");
    append_optional_integer(out, report.fights);
    out += ',';
    append_key(out, "players");
    append_optional_integer(out, report.players);
    out += '}';
    return out;
}

std::string write_conflict(Conflict const& conflict) {
    std::string out = "{";
    append_key(out, "zone");
    append_optional_text(out, conflict.zone);
    out += ',';
    append_key(out, "startTime");
    append_integer(out, conflict.start_time);
    out += ',';
    append_key(out, "existingCode");
    append_optional_text(out, conflict.existing_code);
    out += ',';
    append_key(out, "existingTitle");
    append_optional_text(out, conflict.existing_title);
    out += '}';
    return out;
}

// token and workspace are always written as strings; group becomes null when absent.
std::string write_sign_in_result(SignInResult const& result) {
    std::string out = "{";
    append_key(out, "token");
    append_text(out, result.token);
    out += ',';
    append_key(out, "workspace");
    append_text(out, result.workspace);
    out += ',';
    append_key(out, "group");
    if (result.group) {
        out += '{';
        append_key(out, "id");
        append_integer(out, result.group->id);
        out += ',';
        append_key(out, "name");
        append_text(out, result.group->name);
        out += '}';
    } else {
        out += "null";
    }
    out += '}';
    return out;
}

std::string write_exchange_request(ExchangeRequest const& request) {
    std::string out = "{";
    append_key(out, "code");
    append_text(out, request.code);
    out += '}';
    return out;
}

} // namespace quarvane
