#pragma once

#include <cstdlib>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace halvo {

// The error half of an `Expected`, spelled out at the return site:
// `return Unexpected(CryptoError::incorrectKeySize);`.
template <class E>
struct Unexpected {
    explicit Unexpected(E e) : error(std::move(e)) {}
    E error;
};
template <class E>
Unexpected(E) -> Unexpected<E>;

// A value or an error, returned across module borders in place of an
// exception. Reading the value of an error (or the error of a value) is a
// programming fault and aborts.
template <class T, class E>
class [[nodiscard]] Expected {
public:
    using value_type = T;
    using error_type = E;

    template <class U = T, std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                !std::is_same_v<std::decay_t<U>, Expected>,
                                            int> = 0>
    Expected(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
    template <class G, std::enable_if_t<std::is_constructible_v<E, const G&>, int> = 0>
    Expected(const Unexpected<G>& u) : v_(std::in_place_index<1>, u.error) {}
    template <class G, std::enable_if_t<std::is_constructible_v<E, G&&>, int> = 0>
    Expected(Unexpected<G>&& u) : v_(std::in_place_index<1>, std::move(u.error)) {}

    [[nodiscard]] bool hasValue() const { return v_.index() == 0; }
    explicit operator bool() const { return hasValue(); }

    T& value() & { return check(), std::get<0>(v_); }
    const T& value() const& { return check(), std::get<0>(v_); }
    T&& value() && { return check(), std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const E& error() const {
        if (hasValue()) std::abort();
        return std::get<1>(v_);
    }

    // Equal when both hold equal values or equal errors.
    friend bool operator==(const Expected& a, const Expected& b) { return a.v_ == b.v_; }
    // Equal when it holds a value equal to `v`.
    template <class U, std::enable_if_t<!std::is_same_v<std::decay_t<U>, Expected>, int> = 0>
    friend bool operator==(const Expected& a, const U& v) {
        return a.hasValue() && std::get<0>(a.v_) == v;
    }

private:
    void check() const {
        if (!hasValue()) std::abort();
    }
    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Expected<void, E> {
public:
    using value_type = void;
    using error_type = E;

    Expected() = default;
    template <class G, std::enable_if_t<std::is_constructible_v<E, const G&>, int> = 0>
    Expected(const Unexpected<G>& u) : error_(u.error) {}
    template <class G, std::enable_if_t<std::is_constructible_v<E, G&&>, int> = 0>
    Expected(Unexpected<G>&& u) : error_(std::move(u.error)) {}

    [[nodiscard]] bool hasValue() const { return !error_.has_value(); }
    explicit operator bool() const { return hasValue(); }
    void value() const {
        if (!hasValue()) std::abort();
    }
    const E& error() const {
        if (hasValue()) std::abort();
        return *error_;
    }

private:
    std::optional<E> error_;
};

}  // namespace halvo
