#pragma once

// Result<T, E>: a value or an error, returned across module borders instead of
// throwing.
//
//   Result<int> parse(std::string_view text) {
//       if (text.empty()) return failure(PlatformError{"Parse", 1, "empty"});
//       return 42;
//   }
//   auto r = parse("x");
//   if (!r) log(r.error().description); else use(*r);
//
// `failure(e)` wraps an error so that a Result whose value and error types
// could convert into each other is never ambiguous. A Failure<F> converts into
// any Result<T, E> whose E can be built from F (e.g. a std::variant error).
// Result<void, E> is default-constructed as success.
//
// Reading the value of a failure, or the error of a success, is a programming
// fault: it aborts in every build (shipped builds define NDEBUG, so an assert
// would let it through as undefined behaviour).

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "Platform/Foundation/PlatformError.h"

namespace halvo {

namespace detail {
[[noreturn]] inline void resultMisused(const char* what) {
    std::fprintf(stderr, "Result misused: %s\n", what);
    std::abort();
}
}  // namespace detail

template <typename E>
struct Failure {
    E error;
};

template <typename E>
[[nodiscard]] Failure<std::decay_t<E>> failure(E&& error) {
    return Failure<std::decay_t<E>>{std::forward<E>(error)};
}

template <typename T, typename E = PlatformError>
class [[nodiscard]] Result {
public:
    using Value = T;
    using Error = E;

    Result(const T& value) : storage_(std::in_place_index<0>, value) {}
    Result(T&& value) : storage_(std::in_place_index<0>, std::move(value)) {}
    template <typename F, typename = std::enable_if_t<std::is_constructible_v<E, F>>>
    Result(Failure<F> f) : storage_(std::in_place_index<1>, E(std::move(f.error))) {}

    [[nodiscard]] bool ok() const { return storage_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // Precondition: ok().
    [[nodiscard]] T& value() & { return checkValue(), std::get<0>(storage_); }
    [[nodiscard]] const T& value() const& { return checkValue(), std::get<0>(storage_); }
    [[nodiscard]] T&& value() && { return checkValue(), std::get<0>(std::move(storage_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    // Precondition: !ok().
    [[nodiscard]] const E& error() const { return checkError(), std::get<1>(storage_); }
    [[nodiscard]] E& error() { return checkError(), std::get<1>(storage_); }

    template <typename U>
    [[nodiscard]] T valueOr(U&& fallback) const {
        return ok() ? std::get<0>(storage_) : static_cast<T>(std::forward<U>(fallback));
    }

    friend bool operator==(const Result&, const Result&) = default;

private:
    void checkValue() const {
        if (!ok()) detail::resultMisused("the value of a failure was read");
    }
    void checkError() const {
        if (ok()) detail::resultMisused("the error of a success was read");
    }
    std::variant<T, E> storage_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
public:
    using Value = void;
    using Error = E;

    Result() = default;
    template <typename F, typename = std::enable_if_t<std::is_constructible_v<E, F>>>
    Result(Failure<F> f) : error_(std::in_place, E(std::move(f.error))) {}

    [[nodiscard]] bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }

    [[nodiscard]] const E& error() const {
        if (ok()) detail::resultMisused("the error of a success was read");
        return *error_;
    }
    [[nodiscard]] E& error() {
        if (ok()) detail::resultMisused("the error of a success was read");
        return *error_;
    }

    friend bool operator==(const Result&, const Result&) = default;

private:
    std::optional<E> error_;
};

}  // namespace halvo
