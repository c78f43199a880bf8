#pragma once

#include "base/bytes.h"
#include "base/result.h"
#include "command/command_call.h"
#include "service/http.h"
#include "service/records.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarvane {

inline constexpr std::string_view UPLOAD_PATH = "/api/uploader/upload";
inline constexpr std::size_t UPLOAD_CHUNK_SIZE = 262144;
inline constexpr long AUTH_FAILED_STATUS = 401;
inline constexpr long DUPLICATE_STATUS = 409;
inline constexpr std::string_view UploadProgressEvent = "upload-progress";

// The arguments of `upload_log`; the optional ones are absent when the page left them out or null.
struct UploadLogArgs {
    std::string base_url;
    std::string token;
    std::string path;
    std::optional<std::int64_t> group_id;
    std::optional<std::string> fights;
    std::optional<std::string> groups;
    std::optional<std::string> titles;
    bool force = false;
};

// Reads the keys in the order of the table; the first bad one gives its argument error text.
Result<UploadLogArgs> read_upload_log_args(CommandCall const& call);

// Percent-encodes a query value byte by byte: digits, letters and , - . _ ~ stay, a blank is %20.
std::string encode_query_value(std::string_view value);

// The trimmed base URL, the upload path and the query of the page's choice.
std::string build_upload_url(std::string_view trimmed_base_url, std::optional<std::int64_t> group_id,
                             std::optional<std::string> const& fights,
                             std::optional<std::string> const& groups,
                             std::optional<std::string> const& titles, bool force);

enum class UploadStage { Reading, Compressing, Sending, Analyzing, Done };

std::string_view upload_stage_text(UploadStage stage);

struct UploadProgress {
    UploadStage stage;
    std::uint64_t sent;
    std::uint64_t total;
};

// {"stage":"sending","sent":262144,"total":1048576}: the keys in this order, no blanks.
std::string write_upload_progress(UploadProgress const& progress);

// Tells the page how far the upload has come. Never fails: a lost event leaves the upload as it was.
void emit_upload_progress(Host& host, UploadStage stage, std::uint64_t sent, std::uint64_t total);

// The compressed body as the HTTP client takes it: views into the bytes, cut into pieces of
// UPLOAD_CHUNK_SIZE, each counted and reported once when the client takes it. One pass only.
class UploadBodyStream {
  public:
    // `body` and `host` must outlive the stream.
    UploadBodyStream(Bytes const& body, Host& host);
    UploadBodyStream(UploadBodyStream const&) = delete;
    UploadBodyStream& operator=(UploadBodyStream const&) = delete;

    // The next piece, or none at the end of the body.
    std::optional<std::span<std::uint8_t const>> next_upload_chunk();

    // The body as the HTTP client streams it, drawing on this stream.
    StreamedBody http_body();

    std::size_t chunk_count() const { return m_chunks.size(); }
    std::uint64_t sent() const { return m_sent; }
    std::uint64_t total() const { return m_total; }

  private:
    std::vector<std::span<std::uint8_t const>> m_chunks;
    std::size_t m_position = 0;
    std::uint64_t m_sent = 0;
    std::uint64_t m_total = 0;
    Host& m_host;
};

// The pipeline of one upload: arguments, "reading", the log compressed on the task's thread,
// "compressing", the address, "sending" 0, the body streamed with an event per piece, "analyzing"
// when the reply's headers arrive, the reply read as an UploadResult, the status rules, "done".
// A failure ends the events where it happens and is the answer.
Result<UploadResult> perform_upload(CommandCall const& call);

// The command's entry: runs the pipeline and answers the call once, with the result or the error.
void upload_log(CommandCall const& call);

} // namespace quarvane
