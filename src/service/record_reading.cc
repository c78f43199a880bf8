/*
 * Turns a service reply into an UploadResult or an ExchangeResp, or into a RecordFailure that
 * names the record and the broken rule. read_reply first refuses a byte order mark or a NUL byte,
 * then has collect_events build an event tape. A Reader walks that tape once from the front,
 * reading each record either as an object keyed by its shape's keys or as an array in the same
 * order. A broken rule throws Unreadable from any depth, read_reply catches it and returns its
 * failure, and the reader must stop exactly at the tape's end.
 */
#include "service/http.h"
#include "service/record_events.h"
#include "service/records.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <stdexcept>

namespace quarvane {
namespace {

// Thrown inside this file only, from where a rule is broken to the reader's entry.
struct Unreadable {
    RecordFailure failure;
};

// Being [[noreturn]] lets callers end a path with it: read_integer's cases need no break, and
// read_record's last line needs no return.
[[noreturn]] void refuse(std::string_view record, std::string detail) {
    throw Unreadable{RecordFailure{std::string{record}, std::move(detail)}};
}

// The position of a key in `keys` is both the field index handed to a record's read_field lambda
// and the element's position in the array form.
template <std::size_t N> struct RecordShape {
    std::string_view name;
    std::string_view positional;
    std::array<std::string_view, N> keys;
    std::array<bool, N> required; // an absent key makes the reply unreadable
    // For example, UploadResult's 3 accepts [true, [], null] and leaves auth_failed, duplicate and
    // conflicts as Record{} leaves them, while [true] is refused with "only 1 element".
    std::size_t fewest_elements;  // the positional form may leave out the fields after these
};

// In the object form only `ok` must be present; the array form needs at least its first three
// elements.
constexpr RecordShape<6> UploadResultShape{
    "struct UploadResult",
    "struct UploadResult with 6 elements",
    {"ok", "reports", "message", "auth_failed", "duplicate", "conflicts"},
    {true, false, false, false, false, false},
    3,
};
// No key is required in the object form, yet the array form needs all four elements.
constexpr RecordShape<4> UploadedReportShape{
    "struct UploadedReport",
    "struct UploadedReport with 4 elements",
    {"code", "title", "fights", "players"},
    {},
    4,
};
constexpr RecordShape<4> ConflictShape{
    "struct Conflict",
    "struct Conflict with 4 elements",
    {"zone", "startTime", "existingCode", "existingTitle"},
    {},
    4,
};
// Only `ok` is required as an object, but all five elements are required as an array.
constexpr RecordShape<5> ExchangeRespShape{
    "struct ExchangeResp",
    "struct ExchangeResp with 5 elements",
    {"ok", "token", "workspace", "group", "error"},
    {true, false, false, false, false},
    5,
};
// Both keys are required in either form.
constexpr RecordShape<2> WorkspaceShape{
    "struct Workspace", "struct Workspace with 2 elements", {"id", "name"}, {true, true}, 2,
};
constexpr RecordShape<2> GroupShape{
    "struct Group", "struct Group with 2 elements", {"id", "name"}, {true, true}, 2,
};

// Where a value is being read: the record in its given form, and the field's key.
struct Field {
    // The shape's name or its positional text, depending on the form the record came in, so a
    // failure reads like "struct UploadResult with 6 elements: `ok` must be true or false, found a
    // number".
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
    // The tape is held by reference and must outlive the reader; m_next is the offset of the next
    // unread event.
    explicit Reader(EventTape const& events) : m_events(events) {}

    // Each index in the lambda is the position of the key in UploadResultShape.keys, and so also
    // the position in the array form.
    UploadResult read_upload_result() {
        return read_record<UploadResult>(UploadResultShape,
                                         [this](UploadResult& result, std::size_t index, Field field) {
                                             switch (index) {
                                             case 0:
                                                 result.ok = read_bool(field);
                                                 break;
                                             case 1:
                                                 // Unlike the text fields, `reports` takes no null:
                                                 // open_list refuses anything but an array.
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
                                                 // The Field is not passed on, so failures inside a
                                                 // workspace name "struct Workspace" instead of the
                                                 // `workspace` key.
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

    // read_reply uses this after the top record to check that the whole tape was consumed.
    bool at_end() const { return m_next == m_events.size(); }

  private:
    // Elements are read until the closing event, which take() then consumes; a null element is
    // refused by read_record as "found null".
    std::vector<UploadedReport> read_uploaded_reports(Field field) {
        std::vector<UploadedReport> reports;
        open_list(field);
        while (peek() != EventKind::EndArray)
            reports.push_back(read_uploaded_report());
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

    // Unlike the other fields, `startTime` takes no null, though as an object key it may be
    // absent.
    Conflict read_conflict() {
        return read_record<Conflict>(ConflictShape,
                                     [this](Conflict& conflict, std::size_t index, Field field) {
                                         switch (index) {
                                         case 0:
                                             conflict.zone = read_optional_text(field);
                                             break;
                                         case 1:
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

    // Consumes one whole record value and returns it filled in. In the object form, unknown keys
    // are skipped whole, repeated known keys are refused, and required keys are checked only after
    // the closing event. In the array form, elements fill fields in key order, and the count must
    // lie between fewest_elements and N.
    template <typename Record, std::size_t N, typename ReadField>
    Record read_record(RecordShape<N> const& shape, ReadField read_field) {
        Record record{};
        EventKind const opening = take().kind;
        if (opening == EventKind::BeginObject) {
            std::array<bool, N> seen{};
            // The parser checked the grammar, so after each value the next event is either another
            // key or the object's end.
            while (peek() == EventKind::Key) {
                std::string_view const key = take().text;
                auto const found = std::find(shape.keys.begin(), shape.keys.end(), key);
                if (found == shape.keys.end()) {
                    // The unknown key's value is skipped with all it contains, so a nested key is
                    // never taken for one of this record's keys.
                    skip_value();
                    continue;
                }
                auto const index = static_cast<std::size_t>(found - shape.keys.begin());
                // The events keep every copy of a repeated key, so {"ok": true, "ok": false}
                // reaches here and is refused as "`ok` given twice".
                if (seen[index])
                    refuse(shape.name, backticked(key) + " given twice");
                seen[index] = true;
                read_field(record, index, Field{shape.name, *found});
            }
            // Consumes the EndObject that ended the key loop.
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
                // Checked before reading, so Workspace [1, "a", 2] is refused at its third element
                // with "more than 2 elements".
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
        // A scalar where a record belongs, e.g. a top-level 5, gives "struct UploadResult:
        // expected an object or an array, found a number".
        refuse(shape.name, "expected an object or an array, found " + std::string{describe(opening)});
    }

    // Consumes only the opening event; the caller reads elements and takes the closing EndArray
    // itself.
    void open_list(Field field) {
        EventKind const kind = take().kind;
        if (kind != EventKind::BeginArray)
            refuse(field.record,
                   backticked(field.key) + " must be an array, found " + std::string{describe(kind)});
    }

    bool read_bool(Field field) {
        Event const event = take();
        if (event.kind != EventKind::Boolean)
            refuse(field.record, backticked(field.key) + " must be true or false, found " +
                                     std::string{describe(event.kind)});
        return event.boolean;
    }

    // TooLarge covers 9223372036854775808 and integers beyond 64 bits; Fraction covers 1.0 and
    // 1e3, and also the "0e0…" text that collect_events puts in place of numbers beyond the double
    // range.
    std::int64_t read_integer(Field field) {
        Event const event = take();
        switch (event.kind) {
        case EventKind::Integer:
            return event.integer;
        case EventKind::TooLarge:
            refuse(field.record, backticked(field.key) + " is beyond the signed 64-bit range");
        case EventKind::Fraction:
            refuse(field.record, backticked(field.key) + " must be an integer without fraction or exponent");
        default:
            refuse(field.record,
                   backticked(field.key) + " must be an integer, found " + std::string{describe(event.kind)});
        }
    }

    std::optional<std::int64_t> read_optional_integer(Field field) {
        if (take_null())
            return std::nullopt;
        return read_integer(field);
    }

    // The event's text points into the tape, so it is copied into a string the record owns.
    std::string read_text(Field field) {
        Event const event = take();
        if (event.kind != EventKind::Text)
            refuse(field.record,
                   backticked(field.key) + " must be a string, found " + std::string{describe(event.kind)});
        return std::string{event.text};
    }

    std::optional<std::string> read_optional_text(Field field) {
        if (take_null())
            return std::nullopt;
        return read_text(field);
    }

    bool take_null() {
        if (peek() != EventKind::Null)
            return false;
        take();
        return true;
    }

    // Consumes exactly one value. A scalar leaves depth at 0 and ends after one event; the array
    // [1, {}] goes through depths 1, 1, 2, 1, 0. The first event is never a closing one, so depth
    // never drops below zero.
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

    // Looks at the kind only, without moving m_next.
    EventKind peek() const {
        check_more();
        return m_events.kind_at(m_next);
    }
    // Moves m_next past the event's payload as well as its kind byte.
    Event take() {
        check_more();
        return m_events.read(m_next);
    }

    // A std::logic_error is not an Unreadable, so read_reply's catch does not turn it into a
    // RecordFailure; it reaches the caller.
    void check_more() const {
        // The parser only hands over complete values; running past them is a fault of this file.
        if (m_next >= m_events.size())
            throw std::logic_error("record reader ran past the end of the reply");
    }

    EventTape const& m_events;
    std::size_t m_next = 0;
};

// The member function pointer picks the top record, and `record` names that record in any failure
// found before the reader starts.
template <typename Record>
RecordResult<Record> read_reply(std::string_view reply, std::string_view record, Record (Reader::*read)()) {
    // The library skips a byte order mark, which is not whitespace.
    if (reply.starts_with("\xEF\xBB\xBF"))
        return RecordFailure{std::string{record}, "a byte order mark before the value"};
    // The library takes a NUL byte for the end of the input; JSON has no place for one.
    if (reply.find('\0') != std::string_view::npos)
        return RecordFailure{std::string{record}, "a NUL byte in the reply"};
    // Grammar and UTF-8 failures come back with the record name and the parser's text, before any
    // record rule is applied.
    Collected const collected = collect_events(reply);
    if (!collected.syntax_error.empty())
        return RecordFailure{std::string{record}, collected.syntax_error};
    try {
        Reader reader{collected.events};
        Record value = (reader.*read)();
        // The parsed text is one value and a record read consumes one value, so anything left over
        // is this file's fault rather than the reply's.
        if (!reader.at_end())
            throw std::logic_error("record reader stopped before the end of the reply");
        return value;
    } catch (Unreadable& unreadable) {
        return std::move(unreadable.failure);
    }
}

} // namespace

// The Error text is the general decode failure from http_error_text; the record and the detail are
// kept apart for cause().
RecordFailure::RecordFailure(std::string record, std::string detail)
    : Error{http_error_text(HttpFailure::Decode)}, record(std::move(record)), detail(std::move(detail)) {}

// For example, "struct Conflict: `startTime` must be an integer, found a string".
std::string RecordFailure::cause() const {
    return record + ": " + detail;
}

RecordResult<UploadResult> read_upload_result(std::string_view reply) {
    return read_reply(reply, UploadResultShape.name, &Reader::read_upload_result);
}

RecordResult<ExchangeResp> read_exchange_resp(std::string_view reply) {
    return read_reply(reply, ExchangeRespShape.name, &Reader::read_exchange_resp);
}

} // namespace quarvane
