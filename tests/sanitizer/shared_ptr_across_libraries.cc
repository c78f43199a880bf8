#include <cstdio>
#include <memory>

void share_and_release();

namespace {

struct Own {
    virtual ~Own() = default;
};

} // namespace

int main() {
    // The program's own shared_ptr makes its instrumented copy of the release code.
    auto own = std::make_shared<Own>();
    auto copy = own;
    copy.reset();
    share_and_release();
    std::printf("released\n");
}
