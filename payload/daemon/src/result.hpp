// A value or an error. std::expected would do, but the clang that builds our fuzzers cannot use
// libstdc++'s <expected> yet, and the parsers must build there too.
#pragma once

#include <utility>
#include <variant>

namespace qjd {

template <class E>
struct Unexpected {
    E error;
};
template <class E>
Unexpected<E> unexpected(E e) {
    return Unexpected<E>{std::move(e)};
}

template <class T, class E>
class Expected {
public:
    Expected(T v) : v_(std::in_place_index<0>, std::move(v)) {}
    template <class F>
    Expected(Unexpected<F> u) : v_(std::in_place_index<1>, E(std::move(u.error))) {}

    bool has_value() const { return v_.index() == 0; }
    explicit operator bool() const { return has_value(); }
    T& operator*() { return std::get<0>(v_); }
    const T& operator*() const { return std::get<0>(v_); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    const E& error() const { return std::get<1>(v_); }

private:
    std::variant<T, E> v_;
};

}  // namespace qjd
