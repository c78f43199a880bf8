#include "base/json_reading.h"

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace quarvane {
namespace {

// Hands the parser's events on to INNER while containers are open at most MAX_DEPTH levels deep.
// nlohmann's own depth check, the callback parser, scans a container's parent for discarded values
// each time the container closes, which makes a long array of objects quadratic.
template <typename Json, typename Inner> class DepthBound {
  public:
    using number_integer_t = typename Json::number_integer_t;
    using number_unsigned_t = typename Json::number_unsigned_t;
    using number_float_t = typename Json::number_float_t;
    using string_t = typename Json::string_t;
    using binary_t = typename Json::binary_t;

    DepthBound(Inner& inner, int max_depth, DeeperValues deeper)
        : m_inner(inner), m_max_depth(max_depth), m_deeper(deeper) {}

    bool null() { return skipping() || m_inner.null(); }
    bool boolean(bool value) { return skipping() || m_inner.boolean(value); }
    bool number_integer(number_integer_t value) { return skipping() || m_inner.number_integer(value); }
    bool number_unsigned(number_unsigned_t value) { return skipping() || m_inner.number_unsigned(value); }
    bool number_float(number_float_t value, string_t const& text) {
        return skipping() || m_inner.number_float(value, text);
    }
    bool string(string_t& value) { return skipping() || m_inner.string(value); }
    bool binary(binary_t& value) { return skipping() || m_inner.binary(value); }
    bool key(string_t& value) { return skipping() || m_inner.key(value); }
    bool start_object(std::size_t size) { return open() && (skipping() || m_inner.start_object(size)); }
    bool start_array(std::size_t size) { return open() && (skipping() || m_inner.start_array(size)); }
    bool end_object() { return skipping() ? close_skipped() : (--m_depth, m_inner.end_object()); }
    bool end_array() { return skipping() ? close_skipped() : (--m_depth, m_inner.end_array()); }
    template <typename Exception>
    bool parse_error(std::size_t position, std::string const& token, Exception const& error) {
        return m_inner.parse_error(position, token, error);
    }

    bool cut() const { return m_cut; }

  private:
    bool skipping() const { return m_skipped > 0; }

    bool open() {
        if (skipping()) {
            ++m_skipped;
            return true;
        }
        if (m_depth >= m_max_depth) {
            if (m_deeper == DeeperValues::Refused)
                return false;
            m_cut = true;
            m_skipped = 1;
            return true;
        }
        ++m_depth;
        return true;
    }

    // The end of a container inside one that is cut; the outermost of them reads as null.
    bool close_skipped() { return --m_skipped > 0 || m_inner.null(); }

    Inner& m_inner;
    int const m_max_depth;
    DeeperValues const m_deeper;
    int m_depth = 0;
    std::size_t m_skipped = 0;
    bool m_cut = false;
};

template <typename Json, typename Inner>
bool parse_bounded(std::string_view text, DepthBound<Json, Inner>& bound) {
    // The parser takes a zero byte for the end of the text; a raw zero byte is never valid JSON.
    if (text.find('\0') != std::string_view::npos)
        return false;
    return Json::sax_parse(text.begin(), text.end(), &bound);
}

// Writes the events as compact JSON, as nlohmann::json's dump writes the value they build. The
// members of each open object are kept as they come, in one piece of the output; when the object
// closes they are put in key order, and of a key given twice the last stays.
class CompactWriter {
  public:
    using Json = nlohmann::json;
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    bool null() { return scalar(Json(nullptr)); }
    bool boolean(bool value) { return scalar(Json(value)); }
    bool number_integer(number_integer_t value) { return scalar(Json(value)); }
    bool number_unsigned(number_unsigned_t value) { return scalar(Json(value)); }
    bool number_float(number_float_t value, string_t const&) { return scalar(Json(value)); }
    bool string(string_t& value) { return scalar(Json(std::move(value))); }
    // JSON text has no binary values; the parser never reports one.
    bool binary(binary_t&) { return false; }
    bool start_object(std::size_t) {
        before_value();
        m_open.push_back({true, false});
        m_objects.push_back({m_out.size(), {}, {}});
        return true;
    }
    bool key(string_t& name) {
        auto& object = m_objects.back();
        object.members.push_back({object.keys.size(), m_out.size()});
        object.keys += name;
        write(Json(std::move(name)));
        m_out += ':';
        return true;
    }
    bool end_object() {
        m_open.pop_back();
        close_object();
        m_objects.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        before_value();
        m_open.push_back({false, false});
        m_out += '[';
        return true;
    }
    bool end_array() {
        m_open.pop_back();
        m_out += ']';
        return true;
    }
    template <typename Exception> bool parse_error(std::size_t, std::string const&, Exception const&) {
        return false;
    }

    std::string take() && { return std::move(m_out); }

  private:
    struct Container {
        bool object;
        bool has_value;
    };
    // A member's key is in `keys` from its key_at to the next member's; its `"key":value` text is
    // in the output from its text_at to the next member's, the last one's to the output's end.
    struct Member {
        std::size_t key_at;
        std::size_t text_at;
    };
    struct OpenObject {
        std::size_t begin;
        std::string keys;
        std::vector<Member> members;
    };

    // A value in an array follows a comma unless it is the first; in an object it follows its key.
    void before_value() {
        if (m_open.empty() || m_open.back().object)
            return;
        if (m_open.back().has_value)
            m_out += ',';
        m_open.back().has_value = true;
    }

    bool scalar(Json const& value) {
        before_value();
        write(value);
        return true;
    }

    void write(Json const& value) { m_serializer.dump(value, false, false, 0); }

    void close_object() {
        auto const& object = m_objects.back();
        auto const& members = object.members;
        std::size_t const count = members.size();
        auto const key_of = [&](std::size_t index) {
            std::size_t const end = index + 1 < count ? members[index + 1].key_at : object.keys.size();
            return std::string_view{object.keys}.substr(members[index].key_at, end - members[index].key_at);
        };
        std::vector<std::size_t> order(count);
        for (std::size_t index = 0; index < count; ++index)
            order[index] = index;
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            auto const key_a = key_of(a);
            auto const key_b = key_of(b);
            return key_a != key_b ? key_a < key_b : a < b;
        });
        std::string text = "{";
        for (std::size_t at = 0; at < count; ++at) {
            std::size_t const index = order[at];
            // Of the members with one key, the last given is the last in this order.
            if (at + 1 < count && key_of(order[at + 1]) == key_of(index))
                continue;
            std::size_t const end = index + 1 < count ? members[index + 1].text_at : m_out.size();
            if (text.size() > 1)
                text += ',';
            text.append(m_out, members[index].text_at, end - members[index].text_at);
        }
        text += '}';
        m_out.resize(object.begin);
        m_out += text;
    }

    std::string m_out;
    nlohmann::detail::serializer<Json> m_serializer{nlohmann::detail::output_adapter<char>(m_out), ' '};
    std::vector<Container> m_open;
    std::vector<OpenObject> m_objects;
};

} // namespace

template <typename Json>
std::optional<ParsedJson<Json>> parse_json(std::string_view text, int max_depth, DeeperValues deeper) {
    ParsedJson<Json> parsed;
    nlohmann::detail::json_sax_dom_parser<Json> builder{parsed.value, false};
    DepthBound<Json, decltype(builder)> bound{builder, max_depth, deeper};
    if (!parse_bounded(text, bound) || builder.is_errored())
        return std::nullopt;
    parsed.cut = bound.cut();
    return parsed;
}

template std::optional<ParsedJson<nlohmann::json>> parse_json(std::string_view, int, DeeperValues);
template std::optional<ParsedJson<nlohmann::ordered_json>> parse_json(std::string_view, int, DeeperValues);

std::optional<std::string> rewrite_json(std::string_view text, int max_depth) {
    CompactWriter writer;
    DepthBound<nlohmann::json, CompactWriter> bound{writer, max_depth, DeeperValues::Refused};
    if (!parse_bounded(text, bound))
        return std::nullopt;
    return std::move(writer).take();
}

} // namespace quarvane
