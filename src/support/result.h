/*
 * Holds either a success or an error text, so that a function can return a plain value or err(...)
 * and its caller tests the result before reading it. The void form carries no value and starts as
 * a success.
 */
#pragma once
// A value or an error text: how every command body and fallible step answers.
#include <string>
#include <utility>
#include <variant>

namespace quor {

struct Error {
    std::string message;
};

inline Error err(std::string message) { return Error{std::move(message)}; }

template <class T>
class Result {
public:
    Result(T value) : v_(std::move(value)) {}
    Result(Error e) : v_(std::move(e)) {}
    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    T* operator->() { return &value(); }
    T& operator*() { return value(); }
    // On a success this throws std::bad_variant_access, as value() does on an error.
    const std::string& error() const { return std::get<1>(v_).message; }

private:
    std::variant<T, Error> v_;
};

template <>
class Result<void> {
public:
    Result() = default;
    Result(Error e) : ok_(false), error_(std::move(e.message)) {}
    bool ok() const { return ok_; }
    explicit operator bool() const { return ok_; }
    // Empty on a success; unlike the general form, it doesn't throw.
    const std::string& error() const { return error_; }

private:
    bool ok_ = true;
    std::string error_;
};

}  // namespace quor
