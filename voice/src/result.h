// A value or an error, for the front end's fallible operations.
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

namespace quelo {

// Holds either a value or an error in a two-alternative variant, chosen by which constructor runs;
// ok() and the bool conversion test which one is held. Reading the one not held throws
// std::bad_variant_access, and the && overloads move the held object out.
template <class T, class E>
class Result {
    // Identical types would make the two converting constructors ambiguous.
    static_assert(!std::is_same_v<T, E>, "value and error types must differ");

public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }

    E& error() & { return std::get<1>(v_); }
    const E& error() const& { return std::get<1>(v_); }
    E&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, E> v_;
};

}  // namespace quelo
