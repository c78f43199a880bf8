#include <memory>

namespace {

struct Held {
    virtual ~Held() = default;
};

} // namespace

// Built with -O0, so that the release goes through libstdc++'s out-of-line inline functions, which
// the dynamic linker binds to the instrumented program's copies.
__attribute__((visibility("default"))) void share_and_release() {
    auto first = std::make_shared<Held>();
    auto second = first;
    first.reset();
    second.reset();
}
