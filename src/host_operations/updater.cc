/*
 * Checks a release manifest over HTTP for a newer version of the program for this platform, then
 * downloads, verifies and installs that version in place of the running program file.
 * check_for_update turns the manifest into a Release. The operations registered by
 * add_updater_operations keep each offered Release under a numeric handle behind a mutex, so that
 * a later download_and_install call can find it. Installs run one at a time on a SerialWorker.
 * install_update checks the version again, refuses a program that the system package database
 * owns, verifies the minisign signature and its signed version, checks that the bytes are an ELF
 * program for this machine, and then swaps the file atomically.
 */
#include "host_operations/updater.h"

#include "base/os_error.h"
#include "base/semantic_version.h"
#include "command/command_args.h"
#include "host_operations/atomic_file.h"
#include "host_operations/minisign.h"
#include "host_operations/operation_support.h"
#include "service/http.h"

#include <bit>
#include <cerrno>
#include <cstring>
#include <elf.h>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <sys/stat.h>
#include <type_traits>

namespace quarvane {
namespace {

// Far above any build of the program, far below what would strain the machine's memory.
constexpr std::size_t MaxPackageSize = 256u * 1024 * 1024;

// "PROGRAM_NAME VERSION", the one form a release's trusted comment takes; the version it names.
std::optional<std::string> signed_version_of(std::string_view comment, std::string_view program_name) {
    // The comment must be the program name, one space, then at least one more character. With
    // program_name "app", "app 1.2.0" yields "1.2.0", while "app", "app " and "apps 1.2.0" yield
    // nothing.
    if (!comment.starts_with(program_name) || comment.size() <= program_name.size() + 1 ||
        comment[program_name.size()] != ' ')
        return std::nullopt;
    auto const version = comment.substr(program_name.size() + 1);
    if (!parse_semantic_version(version))
        return std::nullopt;
    // The text is returned exactly as signed, not normalised, because install_update compares it
    // with the manifest's version string character by character.
    return std::string{version};
}

// An ELF executable of the architecture, word size and byte order that this build runs on, whole
// enough to start: a fixed-address executable, or a position-independent one, which names its
// interpreter (a shared library names none, and crashes when run). Its program headers lie inside the
// file and its entry point inside a loaded segment. Anything else in the program's place would leave
// nothing that can start, and nothing that can update itself again.
bool is_program_for_this_machine(std::span<std::uint8_t const> file) {
#if defined(__x86_64__)
    constexpr std::uint16_t Machine = EM_X86_64;
#elif defined(__aarch64__)
    constexpr std::uint16_t Machine = EM_AARCH64;
#else
    // On any other architecture Machine stays EM_NONE, and the check below then rejects every
    // file.
    constexpr std::uint16_t Machine = EM_NONE;
#endif
    // The pointer size picks the 32- or 64-bit ELF structures, which must match how this build
    // itself was compiled.
    constexpr bool Wide = sizeof(void*) == 8;
    constexpr unsigned char Class = Wide ? ELFCLASS64 : ELFCLASS32;
    constexpr unsigned char Order = std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;
    using Header = std::conditional_t<Wide, Elf64_Ehdr, Elf32_Ehdr>;
    using ProgramHeader = std::conditional_t<Wide, Elf64_Phdr, Elf32_Phdr>;
    Header header{};
    if (Machine == EM_NONE || file.size() < sizeof header)
        return false;
    // The header is copied out rather than cast because the downloaded bytes carry no alignment
    // guarantee for the struct.
    std::memcpy(&header, file.data(), sizeof header);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != Class ||
        header.e_ident[EI_DATA] != Order || header.e_ident[EI_VERSION] != EV_CURRENT ||
        (header.e_type != ET_EXEC && header.e_type != ET_DYN) || header.e_machine != Machine ||
        header.e_version != EV_CURRENT)
        return false;
    // PN_XNUM and above keep the real count elsewhere; no program has that many headers.
    if (header.e_phentsize != sizeof(ProgramHeader) || header.e_phnum == 0 || header.e_phnum >= PN_XNUM ||
        header.e_phoff > file.size() ||
        (file.size() - header.e_phoff) / sizeof(ProgramHeader) < header.e_phnum)
        return false;
    // interpreter records whether any PT_INTERP segment appears; entry_loaded records whether some
    // PT_LOAD segment covers e_entry.
    bool interpreter = false, entry_loaded = false;
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
        ProgramHeader segment{};
        // This read stays inside the file because of the earlier division check. For example, with
        // 4096 bytes, e_phoff 64 and 56-byte entries, at most 72 headers fit; dividing instead of
        // multiplying avoids overflow.
        std::memcpy(&segment, file.data() + header.e_phoff + i * sizeof segment, sizeof segment);
        interpreter = interpreter || segment.p_type == PT_INTERP;
        // The entry must lie in [p_vaddr, p_vaddr + p_memsz), tested by subtraction so the sum
        // cannot overflow. For example, vaddr 0x1000, memsz 0x2000 and entry 0x2500 give 0x1500 <
        // 0x2000, so the entry counts as loaded.
        entry_loaded = entry_loaded || (segment.p_type == PT_LOAD && header.e_entry >= segment.p_vaddr &&
                                        header.e_entry - segment.p_vaddr < segment.p_memsz);
    }
    // ET_EXEC passes without an interpreter, while ET_DYN passes only with a PT_INTERP segment.
    return entry_loaded && (header.e_type == ET_EXEC || interpreter);
}

// Returns an empty string when the key is missing or not a string. Callers treat empty as absent:
// a missing url is an error, and a missing signature means no update.
std::string text_field(nlohmann::json const& object, char const* key) {
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string{};
}

} // namespace

// Returns the package whose *.list file names the program's canonical path. Any failure, such as
// an unresolvable program or an unreadable database folder, returns nothing, and install_update
// then goes ahead.
std::optional<std::string> owning_package(std::filesystem::path const& program,
                                          std::filesystem::path const& package_database) {
    std::error_code error;
    // Resolving links first lets a symlinked launch path match the real file that a list names.
    auto const target = std::filesystem::canonical(program, error);
    if (error)
        return std::nullopt;
    auto const name = target.filename().string();
    std::filesystem::directory_iterator lists{package_database, error};
    if (error)
        return std::nullopt;
    for (auto const& entry : lists) {
        auto const& list = entry.path();
        if (list.extension() != ".list")
            continue;
        std::ifstream in{list};
        // A list that cannot be opened yields no lines and is simply skipped.
        for (std::string line; std::getline(in, line);) {
            // Lists name paths as packaged (/bin/x where /bin links to /usr/bin): compare canonical
            // paths, resolving only the lines that name a file of the program's name.
            if (line.size() <= name.size() || !line.ends_with(name) ||
                line[line.size() - name.size() - 1] != '/')
                continue;
            // A listed path that no longer resolves is skipped; error is overwritten by the next
            // canonical call.
            if (auto const listed = std::filesystem::canonical(line, error); !error && listed == target) {
                auto package = list.stem().string();
                // For example, "app:amd64.list" gives the stem "app:amd64" and then "app". Without
                // a colon, find returns npos and the whole stem is kept.
                return package.substr(0, package.find(':')); // "name:arch" on multi-arch systems
            }
        }
    }
    return std::nullopt;
}

// This key selects this build's entry in the manifest's "platforms" object.
std::string_view update_platform() {
#if defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__aarch64__)
    return "linux-aarch64";
#else
    return "linux-unknown";
#endif
}

// An empty optional means no update: status 204, a version that is not newer, or a package without
// a signature. Other statuses and malformed manifests are errors.
Result<std::optional<Release>> check_for_update(UpdaterOptions const& options) {
    auto const current = parse_semantic_version(options.current_version);
    if (!current)
        return Error{"the running version " + options.current_version + " is not a semantic version"};
    auto client = TRY(HttpClient::create());
    HttpRequest request{.method = "GET", .url = options.endpoint};
    // The manifest body is capped at 1 MiB; the package download uses MaxPackageSize instead.
    request.body_limit = 1024 * 1024;
    request.limits = options.limits;
    auto const response = TRY(client.send(request));
    if (response.status == 204)
        return std::optional<Release>{};
    if (response.status != 200)
        return Error{"the release manifest answered status " + std::to_string(response.status)};
    auto manifest = http_response_json(response);
    if (!manifest || !manifest->is_object())
        return Error{"the release manifest is not a JSON object"};
    auto const version_text = text_field(*manifest, "version");
    auto const version = parse_semantic_version(version_text);
    if (!version)
        return Error{"the release manifest names no valid version"};
    // A version equal to or older than the running one offers nothing.
    if (compare_versions(*version, *current) != std::strong_ordering::greater)
        return std::optional<Release>{};

    // The url and signature are left empty here and filled from the platform's package entry
    // below.
    Release release{version_text, text_field(*manifest, "notes"), text_field(*manifest, "pub_date"), {}, {}};
    auto const platforms = manifest->find("platforms");
    nlohmann::json const* package = nullptr;
    if (platforms != manifest->end() && platforms->is_object())
        if (auto found = platforms->find(update_platform()); found != platforms->end() && found->is_object())
            package = &*found;
    if (!package)
        return Error{"the release " + version_text + " has no package for " + std::string{update_platform()}};
    release.url = text_field(*package, "url");
    release.signature = text_field(*package, "signature");
    if (release.url.empty())
        return Error{"the release " + version_text + " names no package address"};
    // A package without a signature can never be installed: no update to offer.
    if (release.signature.empty())
        return std::optional<Release>{};
    return std::optional<Release>{std::move(release)};
}

Result<Done> install_update(UpdaterOptions const& options, Release const& release) {
    auto const current = parse_semantic_version(options.current_version);
    auto const offered = parse_semantic_version(release.version);
    // The check is repeated because the Release comes from the caller. An unparsable running
    // version also fails here.
    if (!current || !offered || compare_versions(*offered, *current) != std::strong_ordering::greater)
        return Error{"version " + release.version + " is not newer than " + options.current_version};

    // The configured key is base64 text whose decoded bytes must parse as a minisign public key.
    auto const key_text = decode_base64(options.pubkey);
    if (!key_text)
        return Error{"the update key is not a minisign public key"};
    auto const key = TRY(read_minisign_public_key(*key_text));
    if (release.signature.empty())
        return Error{"the package is not signed"};
    auto const signature = decode_base64(release.signature);
    if (!signature)
        return Error{"the update's signature is not a minisign signature"};

    std::error_code error;
    auto const target = std::filesystem::canonical(options.program, error);
    if (error)
        return Error{"cannot find the program file " + options.program.string() + ": " +
                     io_error_text(error.value())};
    struct stat status {};
    if (::stat(target.c_str(), &status) != 0)
        return Error{"cannot read the program file " + target.string() + ": " + io_error_text(errno)};
    if (!S_ISREG(status.st_mode))
        return Error{"the program file " + target.string() + " is not a regular file"};
    // A file that a package owns is left to the package manager, which would otherwise hold a
    // record of the old file.
    if (auto const package = owning_package(target, options.package_database))
        return Error{"the program was installed by the package " + *package +
                     "; update it through the system's package manager"};
    // Installations run one at a time: a new file beside the program is one that a crash or a kill
    // cut off, which nothing else would ever remove.
    remove_stale_temporaries(target);

    auto client = TRY(HttpClient::create());
    HttpRequest request{.method = "GET", .url = release.url};
    request.body_limit = MaxPackageSize;
    request.limits = options.limits;
    auto response = client.send(request);
    // Builder and size-limit failures get specific messages; other failures pass through
    // unchanged.
    if (!response) {
        switch (response.error().failure) {
        case HttpFailure::Builder:
            return Error{"the package address " + release.url + " is not an http or https address"};
        case HttpFailure::TooLarge:
            return Error{"the package is larger than " + std::to_string(MaxPackageSize >> 20) + " MiB"};
        default:
            return response.error();
        }
    }
    if (response->status != 200)
        return Error{"the download answered status " + std::to_string(response->status)};
    if (response->body.empty())
        return Error{"the package is empty"};
    // A valid signature yields its trusted comment, and only that comment binds the bytes to a
    // version.
    auto const comment = TRY(verify_minisign(response->body, *signature, key));
    // The manifest is not signed: only the signed comment says which version the bytes are.
    auto const signed_version = signed_version_of(comment, options.program_name);
    if (!signed_version)
        return Error{"the package's signature names no version of " + options.program_name};
    if (*signed_version != release.version)
        return Error{"the package is signed as version " + *signed_version + ", not " + release.version};
    // The machine check runs only after the signature check, so only signed bytes are parsed as
    // ELF.
    if (!is_program_for_this_machine(response->body))
        return Error{"the package is not a program for this machine (" + std::string{update_platform()} +
                     ")"};

    auto const& body = response->body;
    // The new file keeps the old file's permission bits, including any setuid, setgid and sticky
    // bits, so it stays executable as before.
    TRY(replace_file_atomically(target,
                                std::string_view{reinterpret_cast<char const*>(body.data()), body.size()},
                                status.st_mode & 07777));
    return Done{};
}

void add_updater_operations(HostOperationTable& table, UpdaterOptions const& options) {
    // check writes this table off the main thread, and download_and_install reads it in its
    // handler, hence the mutex. Handles are never removed, so the same release can be installed
    // again by its handle.
    struct Releases {
        std::mutex lock;
        std::map<std::int64_t, Release> by_handle;
        std::int64_t next_handle = 1;
    };
    auto releases = std::make_shared<Releases>();
    auto installer = std::make_shared<SerialWorker>();

    table["plugin:updater|check"] = [options, releases](nlohmann::json const&, HostAnswer answer) {
        answer_off_main(std::move(answer), [options, releases](HostAnswer const& answer) {
            auto found = check_for_update(options);
            if (!found)
                return answer_error(answer, found.error_text());
            if (!*found)
                return answer_value(answer, nullptr);
            auto const& release = **found;
            std::int64_t handle = 0;
            {
                std::lock_guard lock{releases->lock};
                handle = releases->next_handle++;
                releases->by_handle.emplace(handle, release);
            }
            // rid is the handle that download_and_install expects back.
            answer_value(answer, {{"rid", handle},
                                  {"version", release.version},
                                  {"currentVersion", options.current_version},
                                  {"notes", release.notes},
                                  {"date", release.date}});
        });
    };
    table["plugin:updater|download_and_install"] = [options, releases, installer](nlohmann::json const& args,
                                                                                  HostAnswer answer) {
        // The operation name is passed so that argument errors can name the operation.
        auto handle = read_i64_arg({"plugin:updater|download_and_install", args}, "rid");
        if (!handle)
            return answer_error(answer, handle.error_text());
        std::optional<Release> release;
        {
            std::lock_guard lock{releases->lock};
            if (auto found = releases->by_handle.find(*handle); found != releases->by_handle.end())
                release = found->second;
        }
        if (!release)
            return answer_error(answer, "No update is known with the handle " + std::to_string(*handle));
        // One installation at a time: two would race for the program file.
        installer->post(
            std::move(answer), [options, release = std::move(*release)](HostAnswer const& answer) {
                // Runs on the installer worker, behind any earlier install request.
                auto installed = install_update(options, release);
                installed ? answer_value(answer, nullptr) : answer_error(answer, installed.error_text());
            });
    };
}

} // namespace quarvane
