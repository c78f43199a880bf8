#include "service/log_compression.h"

#include "service/io_error.h"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <zlib.h>

namespace quarvane {
namespace {

struct FileCloser {
    void operator()(int* fd) const noexcept {
        ::close(*fd);
        delete fd;
    }
};

void append_le32(Bytes& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

} // namespace

Result<Bytes> read_and_gzip_log(std::string const& path) {
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return Error{io_error_text(errno)};
    std::unique_ptr<int, FileCloser> file{new int{fd}};

    z_stream stream{};
    if (deflateInit2(&stream, GZIP_LEVEL, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return Error{"failed to start the gzip encoder"};
    Bytes out(std::begin(GZIP_HEADER), std::end(GZIP_HEADER));
    std::vector<std::uint8_t> block(1 << 20);
    std::uint32_t crc = crc32(0, nullptr, 0);
    std::uint64_t length = 0;
    for (;;) {
        ssize_t const got = ::read(fd, block.data(), block.size());
        if (got < 0) {
            if (errno == EINTR)
                continue;
            int const error = errno;
            deflateEnd(&stream);
            return Error{io_error_text(error)};
        }
        crc = crc32(crc, block.data(), static_cast<uInt>(got));
        length += static_cast<std::uint64_t>(got);
        stream.next_in = block.data();
        stream.avail_in = static_cast<uInt>(got);
        int const flush = got == 0 ? Z_FINISH : Z_NO_FLUSH;
        int status;
        do {
            std::size_t const used = out.size();
            out.resize(used + (1 << 16));
            stream.next_out = out.data() + used;
            stream.avail_out = 1 << 16;
            status = deflate(&stream, flush);
            out.resize(out.size() - stream.avail_out);
        } while (stream.avail_out == 0 || (flush == Z_FINISH && status != Z_STREAM_END));
        if (got == 0)
            break;
    }
    deflateEnd(&stream);
    append_le32(out, crc);
    append_le32(out, static_cast<std::uint32_t>(length));
    return out;
}

} // namespace quarvane
