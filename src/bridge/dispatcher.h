// Routes the page's calls to command bodies: compares the name with the
// command table, starts the command's task on the runtime and returns at
// once; the task reads the arguments, runs the body and answers once.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bridge/args.h"
#include "bridge/command_table.h"
#include "shell/invoke.h"

namespace wendrel::bridge {

// A body's outcome: the result written as JSON text, or the failure text.
using Answer = std::expected<std::string, std::string>;
using Handler = std::function<boost::asio::awaitable<Answer>(std::vector<ArgValue>)>;

class Dispatcher {
public:
    explicit Dispatcher(RecordReaders readers = {})
        : readers_(std::make_shared<const RecordReaders>(std::move(readers))) {}

    // Routes `name` (one of the table's) to `handler`. A name left unset is
    // declined, so the shell answers "Command {} not found".
    void set(std::string_view name, Handler handler);
    bool routes(std::string_view name) const;

    // Takes the call (true) or declines it untouched but for its release (false).
    bool dispatch(shell::Invoke invoke) const;

private:
    std::array<Handler, kCommands.size()> handlers_;
    std::shared_ptr<const RecordReaders> readers_;  // shared with running tasks
};

// --- typed bodies ------------------------------------------------------------

// How a body's result becomes JSON text. Records provide `std::string write_json() const`.
template <class T>
std::string to_json_text(const T& value);

namespace detail {

template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
concept WritesJson = requires(const T& t) {
    { t.write_json() } -> std::convertible_to<std::string>;
};

template <class A>
A take(ArgValue& v) {
    if constexpr (is_optional<A>::value) {
        using T = typename A::value_type;
        if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
        return take<T>(v);
    } else if constexpr (std::is_same_v<A, std::string> || std::is_same_v<A, std::int64_t> ||
                         std::is_same_v<A, std::int32_t> || std::is_same_v<A, double> ||
                         std::is_same_v<A, std::uint16_t> || std::is_same_v<A, shell::AppHandle>) {
        return std::move(std::get<A>(v));
    } else {
        return std::any_cast<A>(std::move(std::get<std::any>(v)));
    }
}

}  // namespace detail

template <class T>
std::string to_json_text(const T& value) {
    if constexpr (detail::is_optional<T>::value) {
        return value ? to_json_text(*value) : std::string("null");
    } else if constexpr (std::is_same_v<T, std::monostate>) {
        return "null";
    } else if constexpr (std::is_same_v<T, bool>) {
        return value ? "true" : "false";
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return json::quote(value);
    } else if constexpr (std::is_integral_v<T>) {
        return std::to_string(value);
    } else {
        static_assert(detail::WritesJson<T>, "a command result needs write_json()");
        return value.write_json();
    }
}

// Adapts a typed body `awaitable<std::expected<R, std::string>>(A...)` to a
// handler; the argument types follow the command's kinds in order (text ->
// std::string, optional text -> std::optional<std::string>, ...). R = void
// (a body that returns nothing) answers null.
template <class R, class... A>
Handler typed(boost::asio::awaitable<std::expected<R, std::string>> (*body)(A...)) {
    return [body](std::vector<ArgValue> args) -> boost::asio::awaitable<Answer> {
        auto call = [&]<std::size_t... I>(std::index_sequence<I...>) {
            return body(detail::take<std::decay_t<A>>(args[I])...);
        };
        auto result = co_await call(std::index_sequence_for<A...>{});
        if (!result) co_return std::unexpected(std::move(result.error()));
        if constexpr (std::is_void_v<R>) co_return std::string("null");
        else co_return to_json_text(*result);
    };
}

}  // namespace wendrel::bridge
