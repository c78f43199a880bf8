/*
 * Checks a release manifest for a newer version and installs it over the running program.
 * parse_semantic_version reads versions and compare_versions ranks them; check_for_update and
 * install_update act only on a strictly newer release. Installation refuses a program listed in
 * dpkg's file lists and downloads the package under a size cap. It verifies the minisign signature
 * and only then replaces the file atomically. The operations hand out counting handles for found
 * releases, kept under a mutex because checks run on detached threads; installs run one at a time
 * on a shared SerialWorker.
 */
#include "host/operations/updater.h"

#include "base/os_error.h"
#include "command/runtime.h"
#include "host/operations/atomic_file.h"
#include "host/operations/minisign.h"
#include "host/operations/operation_support.h"
#include "service/http.h"

#include <cerrno>
#include <charconv>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sys/stat.h>

namespace quarvane {
namespace {

// Far above any build of the program, far below what would strain the machine's memory.
constexpr std::size_t MaxPackageSize = 256u * 1024 * 1024;

// Reads one version number: digits only, no leading zero except "0" itself, and the whole text
// must convert, so "01", "1x" and values beyond 64 bits fail.
bool parse_number(std::string_view text, std::uint64_t& number) {
    if (text.empty() || (text.size() > 1 && text.front() == '0'))
        return false;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    return error == std::errc{} && end == text.data() + text.size();
}

// The characters allowed in a pre-release or build identifier: ASCII letters, digits and hyphens,
// at least one of them.
bool is_identifier(std::string_view text) {
    return !text.empty() &&
           text.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") ==
               std::string_view::npos;
}

// True for the empty text as well; only digits count.
bool is_numeric(std::string_view text) {
    return text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Keeps empty parts: "1..2" gives "1", "", "2", and an empty text gives one empty part, which the
// checks then reject.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto const at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos)
            return parts;
        text.remove_prefix(at + 1);
    }
}

Error manifest_error(std::string const& reason) {
    return Error{"Could not check for updates: " + reason};
}

Error install_error(std::string const& reason) {
    return Error{"Could not install the update: " + reason};
}

// Missing or non-string fields read as an empty string.
std::string text_field(nlohmann::json const& object, char const* key) {
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string{};
}

} // namespace

std::optional<std::string> owning_package(std::filesystem::path const& program,
                                          std::filesystem::path const& package_database) {
    std::error_code error;
    // Without a canonical program path there is nothing to compare, and the program counts as
    // owned by no package.
    auto const target = std::filesystem::canonical(program, error);
    if (error)
        return std::nullopt;
    auto const name = target.filename().string();
    // An absent or unreadable database, as on systems without dpkg, means no owner.
    std::filesystem::directory_iterator lists{package_database, error};
    if (error)
        return std::nullopt;
    for (auto const& entry : lists) {
        auto const& list = entry.path();
        if (list.extension() != ".list")
            continue;
        // Each list file is read line by line; the first list that names the program decides.
        std::ifstream in{list};
        for (std::string line; std::getline(in, line);) {
            // Lists name paths as packaged (/bin/x where /bin links to /usr/bin): compare canonical
            // paths, resolving only the lines that name a file of the program's name.
            if (line.size() <= name.size() || !line.ends_with(name) ||
                line[line.size() - name.size() - 1] != '/')
                continue;
            if (auto const listed = std::filesystem::canonical(line, error); !error && listed == target) {
                auto package = list.stem().string();
                return package.substr(0, package.find(':')); // "name:arch" on multi-arch systems
            }
        }
    }
    return std::nullopt;
}

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
    // Build metadata after "+" is validated and then dropped, so "1.2.3+build.5" compares equal to
    // "1.2.3".
    if (auto const plus = text.find('+'); plus != std::string_view::npos) {
        for (auto part : split(text.substr(plus + 1), '.'))
            if (!is_identifier(part))
                return std::nullopt;
        text = text.substr(0, plus);
    }
    SemanticVersion version;
    // Numeric pre-release identifiers may not have a leading zero. For "1.2.3-rc.1" the list is
    // ["rc", "1"] and "1.2.3" is left for the numbers.
    if (auto const dash = text.find('-'); dash != std::string_view::npos) {
        for (auto part : split(text.substr(dash + 1), '.')) {
            if (!is_identifier(part) || (is_numeric(part) && part.size() > 1 && part.front() == '0'))
                return std::nullopt;
            version.prerelease.emplace_back(part);
        }
        text = text.substr(0, dash);
    }
    auto const numbers = split(text, '.');
    if (numbers.size() != 3 || !parse_number(numbers[0], version.major) ||
        !parse_number(numbers[1], version.minor) || !parse_number(numbers[2], version.patch))
        return std::nullopt;
    return version;
}

std::strong_ordering compare_versions(SemanticVersion const& a, SemanticVersion const& b) {
    if (auto order = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); order != 0)
        return order;
    if (a.prerelease.empty() && b.prerelease.empty())
        return std::strong_ordering::equal;
    // With equal numbers, a release outranks its own pre-release: 1.0.0-rc.1 < 1.0.0.
    if (a.prerelease.empty() || b.prerelease.empty())
        return a.prerelease.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    for (std::size_t i = 0; i < std::min(a.prerelease.size(), b.prerelease.size()); ++i) {
        auto const& x = a.prerelease[i];
        auto const& y = b.prerelease[i];
        bool const x_numeric = is_numeric(x), y_numeric = is_numeric(y);
        std::strong_ordering order = std::strong_ordering::equal;
        // Numeric identifiers carry no leading zeros, so the longer one is larger ("10" beats "9")
        // and equal lengths compare as text. Numeric identifiers sort before alphanumeric ones.
        if (x_numeric && y_numeric)
            order = x.size() != y.size() ? x.size() <=> y.size() : x <=> y;
        else if (x_numeric != y_numeric)
            order = x_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
        else
            order = x <=> y;
        if (order != 0)
            return order;
    }
    // When all shared identifiers are equal, the longer list ranks higher, so 1.0.0-alpha <
    // 1.0.0-alpha.1.
    return a.prerelease.size() <=> b.prerelease.size();
}

// Chosen at compile time from the target architecture; any other architecture looks up
// "linux-unknown".
std::string_view update_platform() {
#if defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__aarch64__)
    return "linux-aarch64";
#else
    return "linux-unknown";
#endif
}

Result<std::optional<Release>> check_for_update(ReleaseSource const& settings,
                                                std::string const& current_version) {
    auto const current = parse_semantic_version(current_version);
    if (!current)
        return manifest_error("the running version " + current_version + " is not a semantic version");
    auto client = HttpClient::create();
    if (!client)
        return manifest_error(client.error_text());
    HttpRequest request{.method = "GET", .url = settings.endpoint};
    // Caps the manifest body at 1 MiB.
    request.body_limit = 1024 * 1024;
    auto response = client->send(request);
    if (!response)
        return manifest_error(response.error_text());
    // A 204 answer is taken as having no update.
    if (response->status == 204)
        return std::optional<Release>{};
    if (response->status != 200)
        return manifest_error("the release manifest answered status " + std::to_string(response->status));
    auto manifest = http_response_json(*response);
    if (!manifest || !manifest->is_object())
        return manifest_error("the release manifest is not a JSON object");
    auto const version_text = text_field(*manifest, "version");
    auto const version = parse_semantic_version(version_text);
    if (!version)
        return manifest_error("the release manifest names no valid version");
    // Only a strictly newer version is offered; an equal or older one answers none.
    if (compare_versions(*version, *current) != std::strong_ordering::greater)
        return std::optional<Release>{};

    // url and signature are filled in below from the platform's package.
    Release release{version_text, text_field(*manifest, "notes"), text_field(*manifest, "pub_date"), {}, {}};
    auto const platforms = manifest->find("platforms");
    nlohmann::json const* package = nullptr;
    if (platforms != manifest->end() && platforms->is_object())
        if (auto found = platforms->find(update_platform()); found != platforms->end() && found->is_object())
            package = &*found;
    if (!package)
        return manifest_error("the release " + version_text + " has no package for " +
                              std::string{update_platform()});
    release.url = text_field(*package, "url");
    release.signature = text_field(*package, "signature");
    // An empty signature passes here; install_update refuses it.
    if (release.url.empty())
        return manifest_error("the release " + version_text + " names no package address");
    return std::optional<Release>{std::move(release)};
}

Result<Done> install_update(ReleaseSource const& settings, std::string const& current_version,
                            Release const& release, std::filesystem::path const& program,
                            std::filesystem::path const& package_database) {
    auto const current = parse_semantic_version(current_version);
    auto const offered = parse_semantic_version(release.version);
    // Repeats the newer-version check, so a release that is not strictly newer is never written
    // over the program.
    if (!current || !offered || compare_versions(*offered, *current) != std::strong_ordering::greater)
        return install_error("version " + release.version + " is not newer than " + current_version);

    // The key and signature are decoded before any download, so a bad configuration fails without
    // network traffic.
    auto const key_text = decode_base64(settings.pubkey);
    if (!key_text)
        return install_error("the update key is not a minisign public key");
    auto const key = read_minisign_public_key(*key_text);
    if (!key)
        return install_error(key.error_text());
    if (release.signature.empty())
        return install_error("the package is not signed");
    auto const signature = decode_base64(release.signature);
    if (!signature)
        return install_error("the update's signature is not a minisign signature");

    std::error_code error;
    // Replacing the canonical path writes the real file, not a link that points to it.
    auto const target = std::filesystem::canonical(program, error);
    if (error)
        return install_error("cannot find the program file " + program.string() + ": " +
                             io_error_text(error.value()));
    struct stat status {};
    // The mode read here is given to the new file, so permission bits such as execute survive the
    // replacement.
    if (::stat(target.c_str(), &status) != 0)
        return install_error("cannot read the program file " + target.string() + ": " + io_error_text(errno));
    if (!S_ISREG(status.st_mode))
        return install_error("the program file " + target.string() + " is not a regular file");
    // Checked against the resolved path and before downloading, so a packaged program is refused
    // without fetching anything.
    if (auto const package = owning_package(target, package_database))
        return install_error("the program was installed by the package " + *package +
                             "; update it through the system's package manager");

    auto client = HttpClient::create();
    if (!client)
        return install_error(client.error_text());
    HttpRequest request{.method = "GET", .url = release.url};
    request.body_limit = MaxPackageSize;
    auto response = client->send(request);
    // The client's size-limit error is reworded with the cap in MiB: MaxPackageSize >> 20 turns
    // the byte count into 256.
    if (!response)
        return install_error(response.error_text() == http_error_text(HttpFailure::TooLarge)
                                 ? "the package is larger than " + std::to_string(MaxPackageSize >> 20) +
                                       " MiB"
                                 : response.error_text());
    if (response->status != 200)
        return install_error("the download answered status " + std::to_string(response->status));
    if (response->body.empty())
        return install_error("the package is empty");
    // The signature is checked over the downloaded bytes as received; nothing is written unless it
    // verifies.
    if (auto verified = verify_minisign(response->body, *signature, *key); !verified)
        return install_error(verified.error_text());

    auto const& body = response->body;
    // The body bytes are viewed as text without copying and written through the atomic
    // replacement, keeping the old mode.
    auto written = replace_file_atomically(
        target, std::string_view{reinterpret_cast<char const*>(body.data()), body.size()},
        status.st_mode & 07777);
    if (!written)
        return install_error(written.error_text());
    return Done{};
}

void add_updater_operations(HostOperationTable& table, ReleaseSource const& settings,
                            std::string const& current_version, std::filesystem::path const& program,
                            std::filesystem::path const& package_database) {
    // Releases found by checks, keyed by the handle given to the page. Checks run on detached
    // threads, so the map and the counter are touched only under the lock.
    struct Releases {
        std::mutex lock;
        std::map<std::int64_t, Release> by_handle;
        std::int64_t next_handle = 1;
    };
    auto releases = std::make_shared<Releases>();
    auto installer = std::make_shared<SerialWorker>();

    table["plugin:updater|check"] = [settings, current_version, releases](nlohmann::json const&,
                                                                          HostAnswer answer) {
        answer_off_main(std::move(answer), [settings, current_version, releases](HostAnswer const& answer) {
            // The blocking check runs on its own detached thread, so the main thread keeps
            // serving.
            auto found = check_for_update(settings, current_version);
            if (!found)
                return answer_error(answer, found.error_text());
            // When there is no newer release, the answer is null rather than an object.
            if (!*found)
                return answer_value(answer, nullptr);
            auto const& release = **found;
            std::int64_t handle = 0;
            {
                std::lock_guard lock{releases->lock};
                handle = releases->next_handle++;
                // Each found release gets a new handle, even when the same version was found
                // before.
                releases->by_handle.emplace(handle, release);
            }
            answer_value(answer, {{"rid", handle},
                                  {"version", release.version},
                                  {"currentVersion", current_version},
                                  {"notes", release.notes},
                                  {"date", release.date}});
        });
    };
    table["plugin:updater|download_and_install"] = [settings, current_version, program, package_database,
                                                    releases, installer](nlohmann::json const& args,
                                                                         HostAnswer answer) {
        auto handle = read_integer_arg(host_call("plugin:updater|download_and_install", args), "rid");
        if (!handle)
            return answer_error(answer, handle.error_text());
        std::optional<Release> release;
        {
            std::lock_guard lock{releases->lock};
            // The release is copied out under the lock, so the install works on its own copy while
            // checks add entries.
            if (auto found = releases->by_handle.find(*handle); found != releases->by_handle.end())
                release = found->second;
        }
        if (!release)
            return answer_error(answer, "No update is known with the handle " + std::to_string(*handle));
        // One installation at a time: two would race for the program file.
        installer->post([settings, current_version, program, package_database, release = std::move(*release),
                         answer = std::move(answer)] {
            auto installed = install_update(settings, current_version, release, program, package_database);
            // Success answers null; every failure answers its reason text.
            installed ? answer_value(answer, nullptr) : answer_error(answer, installed.error_text());
        });
    };
}

} // namespace quarvane
