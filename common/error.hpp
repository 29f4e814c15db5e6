// Errors travel as values: a short English text and, optionally, the error that caused it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace qv::common {

class Error {
public:
    Error() = default;
    explicit Error(std::string text) : text_(std::move(text)) {}
    Error(std::string text, Error cause)
        : text_(std::move(text)), cause_(std::make_shared<const Error>(std::move(cause))) {}

    // This error's own text, without its causes.
    const std::string& text() const { return text_; }
    const Error* cause() const { return cause_.get(); }
    // The whole chain, outermost first, joined with ": ".
    std::string full_text() const;

    // Wraps this error as the cause of a new one with the given text.
    Error context(std::string outer) const& { return Error(std::move(outer), *this); }

private:
    std::string text_;
    std::shared_ptr<const Error> cause_;
};

inline bool operator==(const Error& a, const Error& b) { return a.full_text() == b.full_text(); }

template <class T>
class [[nodiscard]] Expected {
public:
    // An empty error: Asio's co_spawn needs a default value for results of tasks that never finished.
    Expected() : v_(std::in_place_index<1>) {}
    Expected(const T& value) : v_(std::in_place_index<0>, value) {}
    Expected(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}
    Expected(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool has_value() const { return v_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const& { return std::get<1>(v_); }
    Error&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Expected<void> {
public:
    Expected() = default;
    Expected(Error error) : error_(std::move(error)) {}

    bool has_value() const { return !error_.has_value(); }
    explicit operator bool() const { return has_value(); }
    const Error& error() const& { return *error_; }
    Error&& error() && { return std::move(*error_); }

private:
    std::optional<Error> error_;
};

}  // namespace qv::common
