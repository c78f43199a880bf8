/*
 * Uploads a log file: it reads the command's arguments, gzips the file, builds the upload address
 * with its query, and posts the compressed body in UPLOAD_CHUNK_SIZE pieces, sending a progress
 * event at each stage and for each piece. UploadBodyStream holds views into the compressed buffer
 * and a reference to the host, so both must outlive the request; the HTTP library pulls pieces
 * through the callback from http_body. The reply is read as an UploadResult whose auth-failed and
 * duplicate flags also draw on the HTTP status, and upload_log answers the call with it or with
 * its error text.
 */
#include "service/upload.h"

#include "base/json_writer.h"
#include "command/command_args.h"
#include "service/http.h"
#include "service/log_compression.h"
#include "service/service_commands.h"

#include <algorithm>
#include <sys/stat.h>

namespace quarvane {
namespace {

// Letters, digits and ",-._~" stay as they are; the comma is kept, so a list such as "1,2,3" goes
// unencoded.
bool copied_unchanged(unsigned char byte) {
    return (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
           byte == ',' || byte == '-' || byte == '.' || byte == '_' || byte == '~';
}

// High nibble first: byte 0x2F appends "2F".
void append_upper_hex_byte(std::string& out, unsigned char byte) {
    constexpr char Digits[] = "0123456789ABCDEF";
    out += Digits[byte >> 4];
    out += Digits[byte & 0x0f];
}

// An empty string counts the same as an absent one.
bool given(std::optional<std::string> const& text) {
    return text && !text->empty();
}

// The file's length as the file system reports it, or 0 when it cannot be asked.
std::uint64_t file_length_or_zero(std::string const& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        return 0;
    return static_cast<std::uint64_t>(status.st_size);
}

} // namespace

// Arguments are read in this order and the first failure is returned; a force that reads as no
// value means false.
Result<UploadLogArgs> read_upload_log_args(CommandCall const& call) {
    auto access = TRY(read_service_access(call));
    UploadLogArgs args;
    args.base_url = std::move(access.base_url);
    args.token = std::move(access.token);
    args.path = TRY(read_command_arg(call, "path"));
    args.group_id = TRY(read_nullable_i64_arg(call, "groupId"));
    args.fights = TRY(read_nullable_string_arg(call, "fights"));
    args.groups = TRY(read_nullable_string_arg(call, "groups"));
    args.titles = TRY(read_nullable_string_arg(call, "titles"));
    args.force = TRY(read_nullable_bool_arg(call, "force")).value_or(false);
    return args;
}

// Example: "a b/ü" becomes "a%20b%2F%C3%BC"; a space is written as "%20", never "+".
std::string encode_query_value(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (unsigned char byte : value) {
        if (copied_unchanged(byte)) {
            out += static_cast<char>(byte);
        } else if (byte == ' ') {
            out += "%20";
        } else {
            out += '%';
            append_upper_hex_byte(out, byte);
        }
    }
    return out;
}

// groups takes precedence over fights, and titles is sent only with groups. Example: group 7,
// groups "a,b", titles "x y", fights "1", force gives UPLOAD_PATH +
// "?groupId=7&groups=a,b&titles=x%20y&force=1".
std::string build_upload_url(std::string_view trimmed_base_url, std::optional<std::int64_t> group_id,
                             std::optional<std::string> const& fights,
                             std::optional<std::string> const& groups,
                             std::optional<std::string> const& titles, bool force) {
    std::vector<std::string> parts;
    if (group_id)
        parts.push_back("groupId=" + std::to_string(*group_id));
    if (given(groups)) {
        parts.push_back("groups=" + encode_query_value(*groups));
        if (given(titles))
            parts.push_back("titles=" + encode_query_value(*titles));
    } else if (given(fights)) {
        parts.push_back("fights=" + encode_query_value(*fights));
    }
    if (force)
        parts.emplace_back("force=1");

    std::string url{trimmed_base_url};
    url += UPLOAD_PATH;
    // The first part gets "?" and the rest "&"; with no parts, the address ends at UPLOAD_PATH.
    for (std::size_t i = 0; i < parts.size(); ++i)
        url.append(i == 0 ? "?" : "&").append(parts[i]);
    return url;
}

std::string_view upload_stage_text(UploadStage stage) {
    switch (stage) {
    case UploadStage::Reading:
        return "reading";
    case UploadStage::Compressing:
        return "compressing";
    case UploadStage::Sending:
        return "sending";
    case UploadStage::Analyzing:
        return "analyzing";
    case UploadStage::Done:
        return "done";
    }
    // Reached only by a value outside the listed enumerators.
    return "done";
}

// One object with the stage name and the sent and total counts, in that order.
std::string write_upload_progress(UploadProgress const& progress) {
    JsonWriter json;
    json.begin_object();
    json.key("stage").text(upload_stage_text(progress.stage));
    json.key("sent").unsigned_integer(progress.sent);
    json.key("total").unsigned_integer(progress.total);
    json.end_object();
    return std::move(json).take();
}

void emit_upload_progress(Host& host, UploadStage stage, std::uint64_t sent, std::uint64_t total) {
    try {
        host.emit_event(UploadProgressEvent, write_upload_progress({stage, sent, total}));
    } catch (...) {
        // Whatever the host throws, the page learns the outcome from the answer alone; and a
        // per-chunk event runs inside the HTTP library's read callback, which nothing may cross.
    }
}

// The chunk count rounds up: a body of two and a half chunks gives three, the last shorter; an
// empty body gives none. The spans point into `body`, so it must not be freed or changed while the
// stream is used.
UploadBodyStream::UploadBodyStream(Bytes const& body, Host& host) : m_total(body.size()), m_host(host) {
    std::span<std::uint8_t const> rest{body};
    m_chunks.reserve((rest.size() + UPLOAD_CHUNK_SIZE - 1) / UPLOAD_CHUNK_SIZE);
    while (!rest.empty()) {
        auto const length = std::min(rest.size(), UPLOAD_CHUNK_SIZE);
        m_chunks.push_back(rest.first(length));
        rest = rest.subspan(length);
    }
}

std::optional<std::span<std::uint8_t const>> UploadBodyStream::next_upload_chunk() {
    if (m_position == m_chunks.size())
        return std::nullopt;
    // Each chunk taken raises the sent count and emits a Sending event with it, so the last event
    // reports sent equal to total.
    auto const chunk = m_chunks[m_position++];
    m_sent += chunk.size();
    emit_upload_progress(m_host, UploadStage::Sending, m_sent, m_total);
    return chunk;
}

// The callback captures `this`, so the stream must stay in place until the send returns; once all
// chunks are handed out, it returns an empty span.
StreamedBody UploadBodyStream::http_body() {
    return StreamedBody{m_total,
                        [this] { return next_upload_chunk().value_or(std::span<std::uint8_t const>{}); },
                        UPLOAD_CHUNK_SIZE};
}

Result<UploadResult> perform_upload(CommandCall const& call) {
    auto const args = TRY(read_upload_log_args(call));
    Host& host = call.host();

    // Progress runs Reading 0 of the file length, Compressing the compressed size of the file
    // length, then Sending, Analyzing and Done in compressed bytes.
    std::uint64_t const file_length = file_length_or_zero(args.path);
    emit_upload_progress(host, UploadStage::Reading, 0, file_length);
    Bytes const body = TRY(read_and_gzip_log(args.path));
    std::uint64_t const compressed_length = body.size();
    emit_upload_progress(host, UploadStage::Compressing, compressed_length, file_length);

    auto url = build_upload_url(trim_base_url(args.base_url), args.group_id, args.fights, args.groups,
                                args.titles, args.force);
    emit_upload_progress(host, UploadStage::Sending, 0, compressed_length);

    UploadBodyStream stream{body, host};
    auto client = TRY(HttpClient::create());
    HttpRequest request;
    request.method = "POST";
    request.url = std::move(url);
    request.headers.push_back(bearer_header(args.token));
    set_gzip_content_type(request);
    // Content-Length comes from the body's length: the library writes it after the two headers above
    // and leaves it out when a redirect turns the POST into a GET. A header line of our own would go
    // along with that GET and leave the server waiting for a body that never comes.
    request.body = stream.http_body();
    // Fires when the response headers arrive, after the whole body is sent; the status passed in
    // is ignored.
    request.on_response_headers = [&host, compressed_length](long) {
        emit_upload_progress(host, UploadStage::Analyzing, compressed_length, compressed_length);
    };
    auto const response = TRY(client.send(request));

    // The body is read whatever the status; a body that is not an UploadResult fails before the
    // flags below are set.
    auto result = TRY(read_upload_result(as_text(response.body)));
    // auth_failed comes only from the status and overrides the body, while duplicate is true if
    // either the body or the status says so.
    result.auth_failed = response.status == AUTH_FAILED_STATUS;
    result.duplicate = result.duplicate || response.status == DUPLICATE_STATUS;
    emit_upload_progress(host, UploadStage::Done, compressed_length, compressed_length);
    return result;
}

void upload_log(CommandCall const& call) {
    auto result = perform_upload(call);
    // A failure answers with its error text; for a RecordFailure that is the text alone, not its
    // cause.
    if (!result)
        return respond_error(call, result.error_text());
    respond_result(call, write_upload_result(*result));
}

} // namespace quarvane
