#include "host_operations/store.h"

#include "base/json_reading.h"
#include "base/os_error.h"
#include "base/private_folder.h"
#include "base/regular_file.h"
#include "command/command_args.h"
#include "host_operations/atomic_file.h"
#include "host_operations/operation_support.h"
#include "host_operations/post_to_main.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace quarvane {
namespace {

using StoreData = nlohmann::ordered_json;

// The settings are the user's own: nobody else needs to read them.
constexpr mode_t NewStoreMode = 0600;

// The newest content asked to be saved, and which of it the file holds. Saves take the newest one
// when they run, so a burst of changes, or a change saved automatically and then explicitly, is
// written once.
struct SaveSnapshot {
    std::mutex mutex;
    std::uint64_t revision = 0;
    std::string text;
    // None yet: the first save of a run always writes.
    std::optional<std::uint64_t> written_revision;
};

struct Store {
    std::filesystem::path file;
    StoreData defaults = StoreData::object();
    bool auto_save = false;
    // Touched on the main thread only; saves write a copy on the worker.
    StoreData data = StoreData::object();
    // Counts the changes of data.
    std::uint64_t revision = 0;
    std::shared_ptr<SaveSnapshot> snapshot = std::make_shared<SaveSnapshot>();
    // Saves of one file happen in the order asked.
    SerialWorker writer;
};

struct Stores {
    std::filesystem::path folder;
    std::map<std::int64_t, std::shared_ptr<Store>> by_handle;
    std::map<std::string, std::int64_t> by_name;
    std::int64_t next_handle = 1;
};

// A store is a file directly in the data folder: a page's text never reaches elsewhere.
bool is_plain_file_name(std::string const& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

void overlay(StoreData& data, StoreData const& entries) {
    for (auto const& [key, value] : entries.items())
        data[key] = value;
}

// Settings are a few levels deep. Copying, writing and freeing a value are recursive, so a file
// nested tens of thousands of levels would overflow the stack: one that deep counts as unreadable.
constexpr int MaxStoreDepth = 64;

// The first free name of NAME.bad, NAME.bad.2, ...: a file kept at an earlier start may hold the
// user's settings, so it is never replaced.
constexpr int MaxKeptFiles = 1000;

Error read_error(std::filesystem::path const& file, int error_number) {
    return Error{"Cannot read " + file.string() + ": " + io_error_text(error_number)};
}

// Settings take a few KiB; a file far past that is none that the program wrote, and would take
// as much memory to read.
constexpr std::size_t MaxStoreSize = std::size_t{64} << 20;

// The whole file, or its first MaxStoreSize + 1 bytes when it is longer; a missing file reads as
// nothing. A FIFO, a device or a folder cannot be read as one.
Result<std::optional<std::string>> read_whole_file(std::filesystem::path const& file) {
    auto const fd = open_regular_file(file.c_str());
    if (!fd) {
        if (errno == ENOENT)
            return std::optional<std::string>{};
        return read_error(file, errno);
    }
    std::string text;
    char buffer[65536];
    while (text.size() <= MaxStoreSize) {
        ssize_t const got = ::read(fd.get(), buffer, std::min(sizeof buffer, MaxStoreSize + 1 - text.size()));
        if (got == 0)
            break;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return read_error(file, errno);
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return std::optional<std::string>{std::move(text)};
}

// One JSON object of at most MaxStoreDepth levels, or nothing.
std::optional<StoreData> parse_store_text(std::string const& text) {
    auto parsed = parse_json<StoreData>(text, MaxStoreDepth);
    if (!parsed || !parsed->value.is_object())
        return std::nullopt;
    return std::move(parsed->value);
}

Result<std::filesystem::path> keep_aside(std::filesystem::path const& file) {
    for (int number = 1; number <= MaxKeptFiles; ++number) {
        std::filesystem::path kept = file.string() + ".bad";
        if (number > 1)
            kept += "." + std::to_string(number);
        if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, kept.c_str(), RENAME_NOREPLACE) == 0)
            return kept;
        if (errno != EEXIST)
            return Error{"Cannot move the unreadable " + file.string() + " aside: " + io_error_text(errno)};
    }
    return Error{"Cannot move the unreadable " + file.string() + " aside: " + io_error_text(EEXIST)};
}

// The file's entries; a missing file holds none. A file that cannot be read fails the load with
// the reason. A file that is not one JSON object would make the page fail at every start and be
// lost at the next save, so it is kept aside and the store starts empty.
Result<StoreData> read_store_file(std::filesystem::path const& file) {
    auto const text = TRY(read_whole_file(file));
    if (!text)
        return StoreData::object();
    if (text->size() <= MaxStoreSize)
        if (auto parsed = parse_store_text(*text))
            return std::move(*parsed);
    auto const kept = TRY(keep_aside(file));
    std::fprintf(stderr,
                 "%s is not a JSON object of at most %d levels and %zu MiB; it was kept as %s and the "
                 "settings start empty\n",
                 file.c_str(), MaxStoreDepth, MaxStoreSize >> 20, kept.c_str());
    return StoreData::object();
}

Result<Done> write_store_file(std::filesystem::path const& file, std::string const& text) {
    (void)create_private_folders(file.parent_path());
    struct stat status {};
    mode_t const mode = ::stat(file.c_str(), &status) == 0 ? (status.st_mode & 07777) : NewStoreMode;
    return replace_file_atomically(file, text, mode);
}

// Writes the store's content as it is now; answers once the file holds it. A save that finds
// this content already written (an automatic save just before it) writes nothing again.
void save_store(std::shared_ptr<Store> const& store, HostAnswer answer) {
    {
        std::lock_guard lock{store->snapshot->mutex};
        store->snapshot->revision = store->revision;
        store->snapshot->text = store->data.dump();
    }
    auto write = [file = store->file, snapshot = store->snapshot](HostAnswer const& answer) {
        std::unique_lock lock{snapshot->mutex};
        Result<Done> written = Done{};
        if (snapshot->revision != snapshot->written_revision) {
            auto const revision = snapshot->revision;
            auto const text = snapshot->text;
            lock.unlock();
            written = write_store_file(file, text);
            lock.lock();
            if (written)
                snapshot->written_revision = revision;
        }
        lock.unlock();
        if (answer) {
            if (written)
                answer_value(answer, nullptr);
            else
                answer_error(answer, written.error_text());
        } else if (!written) {
            std::fprintf(stderr, "%s\n", written.error_text().c_str());
        }
    };
    store->writer.post(std::move(answer), std::move(write));
}

void changed(std::shared_ptr<Store> const& store) {
    ++store->revision;
    if (store->auto_save)
        save_store(store, {});
}

std::string not_a_file_name_text(std::string const& name) {
    return "The store path " + name + " is not a file name";
}

std::string too_deep_value_text(std::string const& key) {
    return "The store value " + key + " is nested deeper than " + std::to_string(MaxStoreDepth - 1) +
           " levels";
}

// Whether VALUE nests containers more than LEVELS deep; it looks no deeper than that.
bool nested_deeper_than(nlohmann::json const& value, int levels) {
    if (!value.is_structured())
        return false;
    if (levels == 0)
        return true;
    return std::any_of(value.begin(), value.end(),
                       [levels](nlohmann::json const& item) { return nested_deeper_than(item, levels - 1); });
}

std::string no_store_text(std::int64_t handle) {
    return "No store is open with the handle " + std::to_string(handle);
}

constexpr char const* ClosingText = "The application is closing";

// The operations with a store of their own shape: opening one, finding one, saving and reading
// the file again.
void load(std::shared_ptr<Stores> const& stores, CallArgs const& call, HostAnswer answer) {
    auto name = read_command_arg(call, "path");
    if (!name)
        return answer_error(answer, name.error_text());
    if (!is_plain_file_name(*name))
        return answer_error(answer, not_a_file_name_text(*name));
    if (auto found = stores->by_name.find(*name); found != stores->by_name.end())
        return answer_value(answer, found->second);
    auto const options = call.args.is_object() ? call.args.value("options", nlohmann::json::object())
                                               : nlohmann::json::object();
    auto store = std::make_shared<Store>();
    store->file = stores->folder / *name;
    if (options.is_object()) {
        if (auto defaults = options.find("defaults"); defaults != options.end() && defaults->is_object())
            store->defaults = StoreData(*defaults);
        if (auto auto_save = options.find("autoSave"); auto_save != options.end())
            store->auto_save = !auto_save->is_boolean() || auto_save->get<bool>();
    }
    // The file is read on the worker; the store is registered on the main thread, where a second
    // load of the same name that raced this one finds it and gets the same handle.
    std::weak_ptr<Stores> registry = stores;
    answer_off_main(std::move(answer), [registry, store, name = *name](HostAnswer const& answer) {
        // No save of the file can have begun before its first load: every new file beside it is a
        // cut-off one's.
        remove_stale_temporaries(store->file);
        auto entries = read_store_file(store->file);
        if (!entries)
            return answer_error(answer, entries.error_text());
        store->data = store->defaults;
        overlay(store->data, *entries);
        post_to_main([registry, store, name, answer] {
            auto stores = registry.lock();
            if (!stores)
                return answer_error(answer, ClosingText);
            if (auto found = stores->by_name.find(name); found != stores->by_name.end())
                return answer_value(answer, found->second);
            auto const handle = stores->next_handle++;
            stores->by_name.emplace(name, handle);
            stores->by_handle.emplace(handle, store);
            answer_value(answer, handle);
        });
    });
}

void get_store(std::shared_ptr<Stores> const& stores, CallArgs const& call, HostAnswer answer) {
    auto name = read_command_arg(call, "path");
    if (!name)
        return answer_error(answer, name.error_text());
    auto found = stores->by_name.find(*name);
    answer_value(answer,
                 found == stores->by_name.end() ? nlohmann::json(nullptr) : nlohmann::json(found->second));
}

// The open store that the call's "rid" names.
Result<std::shared_ptr<Store>> open_store(Stores const& stores, CallArgs const& call) {
    auto const handle = TRY(read_i64_arg(call, "rid"));
    auto found = stores.by_handle.find(handle);
    if (found == stores.by_handle.end())
        return Error{no_store_text(handle)};
    return found->second;
}

void save(std::shared_ptr<Stores> const& stores, CallArgs const& call, HostAnswer answer) {
    auto store = open_store(*stores, call);
    if (!store)
        return answer_error(answer, store.error_text());
    save_store(*store, std::move(answer));
}

void reload(std::shared_ptr<Stores> const& stores, CallArgs const& call, HostAnswer answer) {
    auto found = open_store(*stores, call);
    if (!found)
        return answer_error(answer, found.error_text());
    auto const& store = *found;
    // Behind the store's own pending saves, so that it reads what they wrote.
    std::weak_ptr<Store> open = store;
    store->writer.post(std::move(answer), [open, file = store->file](HostAnswer const& answer) {
        auto entries = read_store_file(file);
        if (!entries)
            return answer_error(answer, entries.error_text());
        post_to_main([open, entries = std::move(*entries), answer] {
            auto store = open.lock();
            if (!store)
                return answer_error(answer, ClosingText);
            store->data = store->defaults;
            overlay(store->data, entries);
            ++store->revision;
            answer_value(answer, nullptr);
        });
    });
}

// The operations on one open store, answered at once.
Result<nlohmann::json> get_value(Store& store, CallArgs const& call) {
    auto const key = TRY(read_command_arg(call, "key"));
    auto found = store.data.find(key);
    return found == store.data.end() ? nlohmann::json(nullptr) : nlohmann::json(*found);
}

Result<nlohmann::json> has_key(Store& store, CallArgs const& call) {
    auto const key = TRY(read_command_arg(call, "key"));
    return nlohmann::json(store.data.contains(key));
}

Result<nlohmann::json> list_keys(Store& store, CallArgs const&) {
    auto keys = nlohmann::json::array();
    for (auto const& [key, value] : store.data.items())
        keys.push_back(key);
    return keys;
}

Result<nlohmann::json> list_values(Store& store, CallArgs const&) {
    auto values = nlohmann::json::array();
    for (auto const& [key, value] : store.data.items())
        values.push_back(nlohmann::json(value));
    return values;
}

Result<nlohmann::json> list_entries(Store& store, CallArgs const&) {
    auto entries = nlohmann::json::array();
    for (auto const& [key, value] : store.data.items())
        entries.push_back(nlohmann::json::array({key, nlohmann::json(value)}));
    return entries;
}

Result<nlohmann::json> count_entries(Store& store, CallArgs const&) {
    return nlohmann::json(store.data.size());
}

Result<nlohmann::json> set_value(Store& store, CallArgs const& call) {
    auto const key = TRY(read_command_arg(call, "key"));
    auto value = call.args.find("value");
    // The file holds the value inside its object: deeper, and the next load would refuse it.
    if (value != call.args.end() && nested_deeper_than(*value, MaxStoreDepth - 1))
        return Error{too_deep_value_text(key)};
    store.data[key] = value == call.args.end() ? StoreData(nullptr) : StoreData(*value);
    return nlohmann::json(nullptr);
}

Result<nlohmann::json> delete_key(Store& store, CallArgs const& call) {
    auto const key = TRY(read_command_arg(call, "key"));
    return nlohmann::json(store.data.erase(key) > 0);
}

Result<nlohmann::json> clear_store(Store& store, CallArgs const&) {
    store.data = StoreData::object();
    return nlohmann::json(nullptr);
}

Result<nlohmann::json> reset_store(Store& store, CallArgs const&) {
    store.data = store.defaults;
    return nlohmann::json(nullptr);
}

using StoreStep = Result<nlohmann::json> (*)(Store& store, CallArgs const& call);

enum class Changes { Nothing, Data };

// A step on the open store that the call's "rid" names.
template <StoreStep Step, Changes changes = Changes::Nothing>
void on_open_store(std::shared_ptr<Stores> const& stores, CallArgs const& call, HostAnswer answer) {
    auto store = open_store(*stores, call);
    if (!store)
        return answer_error(answer, store.error_text());
    auto result = Step(**store, call);
    // Memory changes at once; the file follows with the next save, or now with automatic saving.
    if (result && changes == Changes::Data)
        changed(*store);
    answer_result(answer, result);
}

// An operation by its full name, served on the main thread with the open stores.
struct StoreRow {
    std::string_view name;
    void (*serve)(std::shared_ptr<Stores> const& stores, CallArgs const& call, HostAnswer answer);
};

constexpr std::array StoreTable = {
    StoreRow{"plugin:store|load", load},
    StoreRow{"plugin:store|get_store", get_store},
    StoreRow{"plugin:store|get", on_open_store<get_value>},
    StoreRow{"plugin:store|has", on_open_store<has_key>},
    StoreRow{"plugin:store|keys", on_open_store<list_keys>},
    StoreRow{"plugin:store|values", on_open_store<list_values>},
    StoreRow{"plugin:store|entries", on_open_store<list_entries>},
    StoreRow{"plugin:store|length", on_open_store<count_entries>},
    StoreRow{"plugin:store|set", on_open_store<set_value, Changes::Data>},
    StoreRow{"plugin:store|delete", on_open_store<delete_key, Changes::Data>},
    StoreRow{"plugin:store|clear", on_open_store<clear_store, Changes::Data>},
    StoreRow{"plugin:store|reset", on_open_store<reset_store, Changes::Data>},
    StoreRow{"plugin:store|save", save},
    StoreRow{"plugin:store|reload", reload},
};

} // namespace

void add_store_operations(HostOperationTable& table, std::filesystem::path const& data_folder) {
    auto stores = std::make_shared<Stores>();
    stores->folder = data_folder;
    for (auto const& row : StoreTable)
        table[std::string{row.name}] = [stores, row](nlohmann::json const& args, HostAnswer answer) {
            row.serve(stores, CallArgs{row.name, args}, std::move(answer));
        };
}

} // namespace quarvane
