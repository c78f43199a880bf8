// Reads a group-list reply of 40,000 and of 160,000 empty objects, as every JSON text the program
// reads is read, and reports the time per MiB of each size and the ratio of the two times: a
// reader linear in the text's length gives about 4.

#include "base/json_reading.h"
#include "service/http.h"

#include <algorithm>
#include <any>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The fastest of the runs: the machine may be shared, and other work only ever adds time.
// What a reading gave is freed outside the timed part: freeing many small values costs as much as
// reading them, and grows with the size of the heap rather than with the text.
template <typename Fn> double best_ms(Fn fn, int runs = 21) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        auto const start = Clock::now();
        std::any const read = fn();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return *std::min_element(times.begin(), times.end());
}

std::string groups_reply(std::size_t objects) {
    std::string text = R"({"ok":true,"groups":[)";
    for (std::size_t i = 0; i < objects; ++i)
        text += i == 0 ? "{}" : ",{}";
    return text + "]}";
}

struct Reader {
    char const* name;
    std::any (*read)(std::string const& text);
};

} // namespace

int main() {
    std::vector<Reader> const readers = {
        {"reply value (http_response_json)",
         [](std::string const& text) {
             return std::any{quarvane::http_response_json({200, quarvane::Bytes(text.begin(), text.end())})};
         }},
        {"reply answer (rewrite_json)",
         [](std::string const& text) { return std::any{quarvane::rewrite_json(text, 128)}; }},
        {"settings (ordered value)",
         [](std::string const& text) {
             return std::any{quarvane::parse_json<nlohmann::ordered_json>(text, 64)};
         }},
    };
    std::string const small = groups_reply(40'000);
    std::string const large = groups_reply(160'000);
    auto const mib = [](std::string const& text) {
        return static_cast<double>(text.size()) / (1024.0 * 1024.0);
    };
    std::printf("{\"ok\":true,\"groups\":[{},...]}: 40000 objects %.0f KiB, 160000 objects %.0f KiB (best of "
                "21 runs)\n",
                mib(small) * 1024, mib(large) * 1024);
    for (auto const& reader : readers) {
        double const small_ms = best_ms([&] { return reader.read(small); });
        double const large_ms = best_ms([&] { return reader.read(large); });
        std::printf("  %-34s 40k %7.2f ms (%6.1f ms/MiB)  160k %7.2f ms (%6.1f ms/MiB)  ratio %.2f\n",
                    reader.name, small_ms, small_ms / mib(small), large_ms, large_ms / mib(large),
                    large_ms / small_ms);
    }
}
