#pragma once

#include <string>
#include <utility>
#include <variant>

namespace quarvane {

// A failure as the user sees it: one display text, no codes.
struct Error {
    std::string text;
};

// A value or why there is none: an `Error`, or a richer failure that is one.
template <typename T, typename E = Error> class [[nodiscard]] Result {
  public:
    Result(T value) : m_state(std::in_place_index<0>, std::move(value)) {}
    Result(E error) : m_state(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return m_state.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(m_state); }
    T const& value() const& { return std::get<0>(m_state); }
    T&& value() && { return std::get<0>(std::move(m_state)); }
    T* operator->() { return &value(); }
    T const* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    T const& operator*() const& { return value(); }

    E const& error() const { return std::get<1>(m_state); }
    std::string const& error_text() const { return error().text; }

  private:
    std::variant<T, E> m_state;
};

// Success without a value.
struct Done {};

} // namespace quarvane

// The value of a `Result`, or a return of its error from the calling function:
// `auto body = TRY(read_and_gzip_log(path));`, or `TRY(write_file(path));` for a `Result<Done>`.
// A statement expression, GCC's and Clang's; `__extension__` keeps -Wpedantic quiet about it.
#define TRY(expression)                                                                                      \
    __extension__({                                                                                          \
        auto&& try_result_ = (expression);                                                                   \
        if (!try_result_) [[unlikely]]                                                                       \
            return try_result_.error();                                                                      \
        std::move(try_result_).value();                                                                      \
    })
