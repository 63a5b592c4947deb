// A value or the error that kept it from being made: what a call that can fail returns, in place
// of -1 and errno, a bool with an out-parameter or an error string by pointer. (g++ 12 has no
// std::expected; this is the small part of it we use.)
#pragma once

#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

namespace kestrova::util {

template <typename E>
struct Unexpected {
    E error;
};

template <typename E>
Unexpected<std::decay_t<E>> unexpected(E&& error) {
    return {std::forward<E>(error)};
}

template <typename T, typename E>
class [[nodiscard]] Expected {
public:
    Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    template <typename G>
    Expected(Unexpected<G> u) : v_(std::in_place_index<1>, std::move(u.error)) {}

    bool has_value() const { return v_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    // Asking for the value of an error (or the error of a value) is a bug of the caller.
    T& value() & { return checked<0>(); }
    const T& value() const& { return const_cast<Expected*>(this)->template checked<0>(); }
    T&& value() && { return std::move(checked<0>()); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const E& error() const { return const_cast<Expected*>(this)->template checked<1>(); }

    template <typename U>
    T value_or(U&& fallback) const& {
        return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
    }

private:
    template <std::size_t I>
    auto& checked() {
        if (v_.index() != I) throw std::logic_error(I == 0 ? "Expected: no value" : "Expected: no error");
        return std::get<I>(v_);
    }
    std::variant<T, E> v_;
};

// A call that makes nothing but can fail.
struct Done {};

}  // namespace kestrova::util
