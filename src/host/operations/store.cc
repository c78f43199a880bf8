/*
 * Keeps named JSON settings stores for pages and registers the plugin:store operations on them;
 * each store is backed by one file in the data folder. A load reads the file on a detached thread,
 * merges it over the defaults and registers the store on the main thread under a counting handle.
 * Every later operation finds the store by that handle. Reads and edits act on the in-memory data
 * on the main thread and answer at once. Saves and reloads run on the store's own SerialWorker, so
 * they happen in the order asked.
 */
#include "host/operations/store.h"

#include "base/os_error.h"
#include "command/command_args.h"
#include "command/runtime.h"
#include "host/operations/atomic_file.h"
#include "host/operations/operation_support.h"
#include "host/post_to_main.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sys/stat.h>

namespace quarvane {
namespace {

using StoreData = nlohmann::ordered_json;

// The settings are the user's own: nobody else needs to read them.
constexpr mode_t NewStoreMode = 0600;

// One open store: its file, the defaults that reset and reload start from, and whether each
// successful edit queues a save.
struct Store {
    std::filesystem::path file;
    StoreData defaults = StoreData::object();
    bool auto_save = false;
    // Touched on the main thread only; saves write a copy on the worker.
    StoreData data = StoreData::object();
    // Saves of one file happen in the order asked.
    SerialWorker writer;
};

// Registry shared by all store operations; a name maps to one handle, and handles count up from 1
// and are never reused.
struct Stores {
    std::filesystem::path folder;
    std::map<std::int64_t, std::shared_ptr<Store>> by_handle;
    std::map<std::string, std::int64_t> by_name;
    std::int64_t next_handle = 1;
};

// A store is a file directly in the data folder: a page's text never reaches elsewhere.
bool is_plain_file_name(std::string const& name) {
    // Rejects the empty name, ".", ".." and any name with a slash or NUL, so "settings.json"
    // passes but "../x" and "a/b" do not.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Copies each entry over the data, replacing keys that exist. With defaults {a:1,b:2} and entries
// {b:5,c:3} the result is {a:1,b:5,c:3}: the defaults keep their key order and new keys go at the
// end.
void overlay(StoreData& data, StoreData const& entries) {
    for (auto const& [key, value] : entries.items())
        data[key] = value;
}

// The file's entries; a missing file holds none. A file that is not one JSON object would make the
// page fail at every start and be lost at the next save, so it is kept aside as NAME.bad and the
// store starts empty.
Result<StoreData> read_store_file(std::filesystem::path const& file) {
    std::ifstream in{file, std::ios::binary};
    if (!in) {
        // errno is read right after the failed open; only a missing file counts as an empty store,
        // and any other failure is reported.
        int const error_number = errno;
        if (error_number == ENOENT)
            return StoreData::object();
        return Error{"Cannot read " + file.string() + ": " + io_error_text(error_number)};
    }
    std::string const text{std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
    if (in.bad())
        return Error{"Cannot read " + file.string() + ": " + io_error_text(EIO)};
    // Parsing without exceptions marks bad text as discarded; valid JSON that is not an object,
    // such as an array, is also moved aside.
    auto parsed = StoreData::parse(text, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object())
        return parsed;
    auto const kept = file.string() + ".bad";
    if (std::rename(file.c_str(), kept.c_str()) != 0)
        return Error{"Cannot move the unreadable " + file.string() + " aside: " + io_error_text(errno)};
    std::fprintf(stderr, "%s is not a JSON object; it was kept as %s and the settings start empty\n",
                 file.c_str(), kept.c_str());
    return StoreData::object();
}

Result<Done> write_store_file(std::filesystem::path const& file, std::string const& text) {
    std::error_code ignored;
    // Errors here are ignored: if the folder is still missing, the write below fails and reports
    // it.
    std::filesystem::create_directories(file.parent_path(), ignored);
    struct stat status {};
    // An existing file keeps its permission bits (07777 drops the file-type bits); a new one gets
    // 0600.
    mode_t const mode = ::stat(file.c_str(), &status) == 0 ? (status.st_mode & 07777) : NewStoreMode;
    return replace_file_atomically(file, text, mode);
}

// Writes the store's content as it is now; answers once the file holds it.
void save_store(std::shared_ptr<Store> const& store, HostAnswer answer) {
    // The text is taken now, on the main thread, so the worker writes this snapshot and later
    // edits cannot change it mid-write.
    auto text = store->data.dump();
    auto file = store->file;
    store->writer.post([file = std::move(file), text = std::move(text), answer = std::move(answer)] {
        auto written = write_store_file(file, text);
        // Automatic saves pass an empty answer, so their failures can only go to stderr.
        if (answer) {
            if (written)
                answer_value(answer, nullptr);
            else
                answer_error(answer, written.error_text());
        } else if (!written) {
            std::fprintf(stderr, "%s\n", written.error_text().c_str());
        }
    });
}

void changed(std::shared_ptr<Store> const& store) {
    // Called after each successful edit; without automatic saving, the file changes only on an
    // explicit save.
    if (store->auto_save)
        save_store(store, {});
}

// One store operation: the named store and the call's arguments, answered at once.
using StoreStep = std::function<Result<nlohmann::json>(Store& store, CommandCall const& call)>;

} // namespace

void add_store_operations(HostOperationTable& table, std::filesystem::path const& data_folder) {
    auto stores = std::make_shared<Stores>();
    stores->folder = data_folder;

    table["plugin:store|load"] = [stores](nlohmann::json const& args, HostAnswer answer) {
        auto const call = host_call("plugin:store|load", args);
        auto name = read_command_arg(call, "path");
        if (!name)
            return answer_error(answer, name.error_text());
        if (!is_plain_file_name(*name))
            return answer_error(answer, "The store path " + *name + " is not a file name");
        // A name already registered answers its existing handle without reading the file again.
        if (auto found = stores->by_name.find(*name); found != stores->by_name.end())
            return answer_value(answer, found->second);
        auto const options =
            args.is_object() ? args.value("options", nlohmann::json::object()) : nlohmann::json::object();
        auto store = std::make_shared<Store>();
        store->file = stores->folder / *name;
        if (options.is_object()) {
            if (auto defaults = options.find("defaults"); defaults != options.end() && defaults->is_object())
                store->defaults = StoreData(*defaults);
            // Any value other than a literal false turns automatic saving on, so a number also
            // enables it.
            if (auto auto_save = options.find("autoSave"); auto_save != options.end())
                store->auto_save = !auto_save->is_boolean() || auto_save->get<bool>();
        }
        // The file is read on the worker; the store is registered on the main thread, where a second
        // load of the same name that raced this one finds it and gets the same handle.
        std::weak_ptr<Stores> registry = stores;
        // The store is not registered yet, so no other operation can reach its data while the
        // worker fills it.
        answer_off_main(std::move(answer), [registry, store, name = *name](HostAnswer const& answer) {
            auto entries = read_store_file(store->file);
            if (!entries)
                return answer_error(answer, entries.error_text());
            // Defaults go in first and file entries go over them, so a key in the file wins over
            // its default.
            store->data = store->defaults;
            overlay(store->data, *entries);
            post_to_main([registry, store, name, answer] {
                auto stores = registry.lock();
                // The registry is gone once the operations holding it are destroyed; the answer
                // then reports closing instead of touching freed state.
                if (!stores)
                    return answer_error(answer, "The application is closing");
                // When the racing load registered first, its handle is answered and the store read
                // here is simply dropped.
                if (auto found = stores->by_name.find(name); found != stores->by_name.end())
                    return answer_value(answer, found->second);
                auto const handle = stores->next_handle++;
                stores->by_name.emplace(name, handle);
                stores->by_handle.emplace(handle, store);
                answer_value(answer, handle);
            });
        });
    };

    table["plugin:store|get_store"] = [stores](nlohmann::json const& args, HostAnswer answer) {
        auto name = read_command_arg(host_call("plugin:store|get_store", args), "path");
        if (!name)
            return answer_error(answer, name.error_text());
        auto found = stores->by_name.find(*name);
        // Answers null for a name never loaded; this never opens a store.
        answer_value(answer, found == stores->by_name.end() ? nlohmann::json(nullptr)
                                                            : nlohmann::json(found->second));
    };

    // Builds an operation that finds the store by its "rid" argument and runs the step on it;
    // writing steps also trigger changed, but only when they succeed.
    auto with_store = [stores](std::string const& name, StoreStep step, bool writes = false) {
        return [stores, name, step = std::move(step), writes](nlohmann::json const& args, HostAnswer answer) {
            auto const call = host_call(name, args);
            auto handle = read_integer_arg(call, "rid");
            if (!handle)
                return answer_error(answer, handle.error_text());
            auto found = stores->by_handle.find(*handle);
            if (found == stores->by_handle.end())
                return answer_error(answer, "No store is open with the handle " + std::to_string(*handle));
            auto result = step(*found->second, call);
            // Memory changes at once; the file follows with the next save, or now with automatic saving.
            if (result && writes)
                changed(found->second);
            answer_result(answer, result);
        };
    };
    auto key_of = [](CommandCall const& call) { return read_command_arg(call, "key"); };

    table["plugin:store|get"] =
        with_store("plugin:store|get", [key_of](Store& store, CommandCall const& call) {
            auto key = key_of(call);
            if (!key)
                return Result<nlohmann::json>{key.error()};
            // A missing key and a key set to null both answer null; has tells them apart.
            auto found = store.data.find(*key);
            return Result<nlohmann::json>{found == store.data.end() ? nlohmann::json(nullptr)
                                                                    : nlohmann::json(*found)};
        });
    table["plugin:store|has"] =
        with_store("plugin:store|has", [key_of](Store& store, CommandCall const& call) {
            auto key = key_of(call);
            if (!key)
                return Result<nlohmann::json>{key.error()};
            return Result<nlohmann::json>{store.data.contains(*key)};
        });
    table["plugin:store|keys"] = with_store("plugin:store|keys", [](Store& store, CommandCall const&) {
        auto keys = nlohmann::json::array();
        // Iteration follows ordered_json insertion order, so keys, values and entries all list the
        // same order.
        for (auto const& [key, value] : store.data.items())
            keys.push_back(key);
        return Result<nlohmann::json>{keys};
    });
    table["plugin:store|values"] = with_store("plugin:store|values", [](Store& store, CommandCall const&) {
        auto values = nlohmann::json::array();
        for (auto const& [key, value] : store.data.items())
            values.push_back(nlohmann::json(value));
        return Result<nlohmann::json>{values};
    });
    table["plugin:store|entries"] = with_store("plugin:store|entries", [](Store& store, CommandCall const&) {
        auto entries = nlohmann::json::array();
        for (auto const& [key, value] : store.data.items())
            entries.push_back(nlohmann::json::array({key, nlohmann::json(value)}));
        return Result<nlohmann::json>{entries};
    });
    table["plugin:store|length"] = with_store("plugin:store|length", [](Store& store, CommandCall const&) {
        // Counts top-level entries only.
        return Result<nlohmann::json>{store.data.size()};
    });

    auto writing = [with_store](std::string const& name, StoreStep step) {
        return with_store(name, std::move(step), true);
    };
    table["plugin:store|set"] = writing("plugin:store|set", [key_of](Store& store, CommandCall const& call) {
        auto key = key_of(call);
        if (!key)
            return Result<nlohmann::json>{key.error()};
        auto value = call.args.find("value");
        // A call without "value" stores null under the key rather than failing.
        store.data[*key] = value == call.args.end() ? StoreData(nullptr) : StoreData(*value);
        return Result<nlohmann::json>{nullptr};
    });
    table["plugin:store|delete"] =
        writing("plugin:store|delete", [key_of](Store& store, CommandCall const& call) {
            auto key = key_of(call);
            if (!key)
                return Result<nlohmann::json>{key.error()};
            // Answers whether the key existed, so deleting a missing key answers false yet still
            // counts as a change.
            return Result<nlohmann::json>{store.data.erase(*key) > 0};
        });
    table["plugin:store|clear"] = writing("plugin:store|clear", [](Store& store, CommandCall const&) {
        // Empties the store completely, defaults included; reset below restores the defaults
        // instead.
        store.data = StoreData::object();
        return Result<nlohmann::json>{nullptr};
    });
    table["plugin:store|reset"] = writing("plugin:store|reset", [](Store& store, CommandCall const&) {
        store.data = store.defaults;
        return Result<nlohmann::json>{nullptr};
    });

    table["plugin:store|save"] = [stores](nlohmann::json const& args, HostAnswer answer) {
        auto handle = read_integer_arg(host_call("plugin:store|save", args), "rid");
        if (!handle)
            return answer_error(answer, handle.error_text());
        auto found = stores->by_handle.find(*handle);
        if (found == stores->by_handle.end())
            return answer_error(answer, "No store is open with the handle " + std::to_string(*handle));
        // Queued behind the store's earlier saves; answers only once this file write has finished.
        save_store(found->second, std::move(answer));
    };
    table["plugin:store|reload"] = [stores](nlohmann::json const& args, HostAnswer answer) {
        auto handle = read_integer_arg(host_call("plugin:store|reload", args), "rid");
        if (!handle)
            return answer_error(answer, handle.error_text());
        auto found = stores->by_handle.find(*handle);
        if (found == stores->by_handle.end())
            return answer_error(answer, "No store is open with the handle " + std::to_string(*handle));
        auto const& store = found->second;
        // Behind the store's own pending saves, so that it reads what they wrote.
        std::weak_ptr<Store> open = store;
        // The job holds only a weak reference; a store freed before the read finishes gets the
        // closing answer instead.
        store->writer.post([open, file = store->file, answer = std::move(answer)] {
            auto entries = read_store_file(file);
            if (!entries)
                return answer_error(answer, entries.error_text());
            post_to_main([open, entries = std::move(*entries), answer] {
                auto store = open.lock();
                if (!store)
                    return answer_error(answer, "The application is closing");
                // Unsaved in-memory edits are discarded: the data becomes the defaults with the
                // file's entries over them, as in load.
                store->data = store->defaults;
                overlay(store->data, entries);
                answer_value(answer, nullptr);
            });
        });
    };
}

} // namespace quarvane
