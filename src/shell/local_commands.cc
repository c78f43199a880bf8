/*
 * Serves the five commands that answer on the calling thread, each replying exactly once with
 * either JSON text or an error. The ones that need an argument read it by name and return at the
 * first failure with that failure's text.
 */
#include "shell/local_commands.h"

#include "base/json_writer.h"
#include "command/command_args.h"
#include "settings/build_settings.h"
#include "shell/log_discovery.h"

namespace quarvane {

std::string_view service_base_url() {
    return build_settings().base_url;
}

bool is_web_url(std::string_view url) {
    return url.starts_with("http://") || url.starts_with("https://");
}

void run_default_base_url(CommandCall const& call) {
    // The compiled-in base URL is answered as a JSON string value written by JsonWriter.
    respond_result(call, std::move(JsonWriter{}.text(service_base_url())).take());
}

void run_open_url(CommandCall const& call) {
    auto url = read_command_arg(call, "url");
    if (!url)
        return respond_error(call, url.error_text());
    // Only http and https links reach the browser; a link with any other scheme is refused before
    // the host is asked.
    if (!is_web_url(*url))
        return respond_error(call, "refusing to open a non-http(s) url");
    auto opened = call.host().open_url_in_browser(*url);
    if (!opened)
        return respond_error(call, opened.error_text());
    respond_result(call, "null");
}

void run_list_logs(CommandCall const& call) {
    auto dir = read_command_arg(call, "dir");
    if (!dir)
        return respond_error(call, dir.error_text());
    respond_result(call, serialize_log_files(list_logs(*dir)));
}

void run_find_latest_log(CommandCall const& call) {
    auto dir = read_command_arg(call, "dir");
    if (!dir)
        return respond_error(call, dir.error_text());
    auto latest = find_latest_log(*dir);
    // A folder with no combat log is answered with JSON null, not an error.
    respond_result(call, latest ? serialize_log_file(*latest) : "null");
}

void run_guess_log_dir(CommandCall const& call) {
    auto folder = guess_log_dir();
    // When no usual Logs folder holds a log, the answer is null rather than an error.
    respond_result(call, folder ? std::move(JsonWriter{}.text(*folder)).take() : "null");
}

} // namespace quarvane
