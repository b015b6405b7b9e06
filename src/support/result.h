#pragma once
// A small stand-in for std::expected: libstdc++ 12's <expected> does not build
// under clang 14, which the fuzzers and clang-tidy need. The interface matches
// std::expected so that the swap is mechanical once the toolchain allows it.
//
// An error is an `Error`: the text the user (or the page) receives, exactly as
// it was made, and beside it a kind that callers branch on instead of reading
// the text. It is a std::string with a kind, so every place that shows, logs or
// compares the text goes on doing so unchanged.
#include <cassert>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace kelvara {

enum class ErrorKind {
    Failed,      // anything that is none of the below
    NotFound,    // the thing asked for does not exist (a missing credential entry)
    Constraint,  // the store refused a write that breaks one of its constraints
    NoService,   // the service that would answer is not there at all (no credential store on the session)
};

class Error : public std::string {
public:
    Error() = default;
    // Explicit, so that a choice between a text and an error is a text.
    explicit Error(std::string text, ErrorKind kind = ErrorKind::Failed) : std::string(std::move(text)), kind_(kind) {}
    explicit Error(const char* text, ErrorKind kind = ErrorKind::Failed) : std::string(text), kind_(kind) {}

    ErrorKind kind() const noexcept { return kind_; }
    const std::string& text() const noexcept { return *this; }

private:
    ErrorKind kind_ = ErrorKind::Failed;
};

// For test failure messages: the text, not the characters one by one.
inline void PrintTo(const Error& error, std::ostream* os) { *os << '"' << error.text() << '"'; }

template <class E>
class Unexpected {
public:
    explicit Unexpected(E e) : error_(std::move(e)) {}
    const E& error() const& { return error_; }
    E& error() & { return error_; }
    E&& error() && { return std::move(error_); }

private:
    E error_;
};

template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
    return Unexpected<std::decay_t<E>>(std::forward<E>(e));
}
inline Unexpected<std::string> unexpected(const char* e) { return Unexpected<std::string>(e); }
inline Unexpected<Error> unexpected(std::string text, ErrorKind kind) { return Unexpected<Error>(Error(std::move(text), kind)); }

template <class T, class E = Error>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    Result() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
    Result(const T& v) : v_(std::in_place_index<0>, v) {}  // NOLINT(google-explicit-constructor)
    Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}  // NOLINT(google-explicit-constructor)
    template <class U>
        requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, Result> &&
                 !std::is_same_v<std::decay_t<U>, T>)
    Result(U&& v) : v_(std::in_place_index<0>, T(std::forward<U>(v))) {}  // NOLINT
    template <class G>
    Result(Unexpected<G> u) : v_(std::in_place_index<1>, E(std::move(u).error())) {}  // NOLINT

    bool has_value() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    T& value() & { assert(has_value()); return std::get<0>(v_); }
    const T& value() const& { assert(has_value()); return std::get<0>(v_); }
    T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const E& error() const& { assert(!has_value()); return std::get<1>(v_); }
    E& error() & { assert(!has_value()); return std::get<1>(v_); }
    E&& error() && { assert(!has_value()); return std::get<1>(std::move(v_)); }

    template <class U>
    T value_or(U&& fallback) const& {
        return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
    }

private:
    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;
    using error_type = E;

    Result() = default;
    template <class G>
    Result(Unexpected<G> u) : error_(E(std::move(u).error())), ok_(false) {}  // NOLINT

    bool has_value() const noexcept { return ok_; }
    explicit operator bool() const noexcept { return ok_; }
    void value() const { assert(ok_); }
    const E& error() const& { assert(!ok_); return error_; }
    E&& error() && { assert(!ok_); return std::move(error_); }

private:
    E error_{};
    bool ok_ = true;
};

// Hands a failed result's error (its kind with it) on to the caller's result:
//   if (!rows) return forward_error(std::move(rows));
template <class T, class E>
Unexpected<E> forward_error(Result<T, E>&& failed) {
    return Unexpected<E>(std::move(failed).error());
}
template <class T, class E>
Unexpected<E> forward_error(const Result<T, E>& failed) {
    return Unexpected<E>(failed.error());
}

}  // namespace kelvara
