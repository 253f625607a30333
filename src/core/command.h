#pragma once
// How a command is declared: where it runs, the keys of its arguments in reading order, and a
// plain function whose parameter types say how each argument is read from the page's JSON.
//
//   {"write_clipboard", in_call({"text"}, [](const std::string& text) { return write_clipboard(text); })}
//
// A body may take `Core&` first (the terminals, the companion state, the application handle);
// it answers with a value, a Result<T> or a Result<void> (null).
#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.h"

namespace quor {

class Core;

// A command's answer. Records keep their declared member order (`id` before `available`);
// objects built from nlohmann::json keep its sorted order.
using Answer = nlohmann::ordered_json;
// Takes exactly one answer; may be called from any thread.
using Resolver = std::function<void(Result<Answer>)>;

// Reads the arguments of one call in order; the first missing or ill-fitting one ends the
// call with the bridge's argument error, which names the command and the key.
class Args {
public:
    struct Failed {
        std::string message;
    };

    Args(const std::string& cmd, const nlohmann::json& obj) : cmd_(cmd), obj_(obj) {}

    std::string text(const char* key) const;
    std::optional<std::string> opt_text(const char* key) const;
    std::vector<std::string> texts(const char* key) const;
    std::vector<std::uint8_t> bytes(const char* key) const;
    std::map<std::string, std::string> text_map(const char* key) const;

    template <class Int>
    Int integer(const char* key) const {
        return as_int<Int>(key, require(key));
    }
    template <class Int>
    std::optional<Int> opt_integer(const char* key) const {
        const nlohmann::json* v = find(key);
        if (!v || v->is_null()) return std::nullopt;
        return as_int<Int>(key, *v);
    }

private:
    const std::string& cmd_;
    const nlohmann::json& obj_;

    [[noreturn]] void fail(const char* key, const std::string& why) const;
    const nlohmann::json* find(const char* key) const;
    const nlohmann::json& require(const char* key) const;
    std::string as_text(const char* key, const nlohmann::json& v) const;
    static std::string type_of(const nlohmann::json& v);

    template <class Int>
    static bool fits(const nlohmann::json& v) {
        if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<Int>::max());
        if (!v.is_number_integer()) return false;
        const std::int64_t x = v.get<std::int64_t>();
        return x >= std::int64_t(std::numeric_limits<Int>::min()) &&
               (x < 0 || std::uint64_t(x) <= std::uint64_t(std::numeric_limits<Int>::max()));
    }

    template <class Int>
    Int as_int(const char* key, const nlohmann::json& v) const {
        if (!fits<Int>(v)) {
            fail(key, "expected an integer from " + std::to_string(+std::numeric_limits<Int>::min()) + " to " +
                          std::to_string(+std::numeric_limits<Int>::max()) + ", got " +
                          (v.is_number() ? v.dump() : type_of(v)));
        }
        return static_cast<Int>(v.get<std::int64_t>());
    }
};

enum class Runs {
    InCall,  // inside the delivery call, on the thread that delivers it
    Task,    // on a thread of the async run time; the call returns at once
};

struct Command {
    Runs runs;
    // Reads the arguments (throwing Args::Failed at the first bad one) and runs the body.
    std::function<Result<Answer>(Core&, const Args&)> run;
    // Uses the tmux program: while start-up is still looking it up, the call waits for the
    // answer (on a thread of its own) instead of running with the stand-in "tmux".
    bool uses_tmux = false;

    Command after_tmux_lookup() && {
        uses_tmux = true;
        return std::move(*this);
    }
};

namespace command_detail {

// The argument kinds, by the parameter type that receives them.
template <class T>
struct Kind;
template <>
struct Kind<std::string> {
    static std::string read(const Args& a, const char* k) { return a.text(k); }
};
template <>
struct Kind<std::optional<std::string>> {
    static std::optional<std::string> read(const Args& a, const char* k) { return a.opt_text(k); }
};
template <>
struct Kind<std::vector<std::string>> {
    static std::vector<std::string> read(const Args& a, const char* k) { return a.texts(k); }
};
template <>
struct Kind<std::vector<std::uint8_t>> {
    static std::vector<std::uint8_t> read(const Args& a, const char* k) { return a.bytes(k); }
};
template <>
struct Kind<std::map<std::string, std::string>> {
    static std::map<std::string, std::string> read(const Args& a, const char* k) { return a.text_map(k); }
};
template <class Int>
requires std::is_integral_v<Int> &&(!std::is_same_v<Int, bool>)struct Kind<Int> {
    static Int read(const Args& a, const char* k) { return a.integer<Int>(k); }
};
template <class Int>
requires std::is_integral_v<Int> &&(!std::is_same_v<Int, bool>)struct Kind<std::optional<Int>> {
    static std::optional<Int> read(const Args& a, const char* k) { return a.opt_integer<Int>(k); }
};

template <class F>
struct Signature : Signature<decltype(&F::operator())> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...) const> {
    using Params = std::tuple<A...>;
};
template <class R, class... A>
struct Signature<R (*)(A...)> {
    using Params = std::tuple<A...>;
};

template <class Params>
constexpr bool takes_core() {
    if constexpr (std::tuple_size_v<Params> == 0) return false;
    else return std::is_same_v<std::remove_cvref_t<std::tuple_element_t<0, Params>>, Core>;
}

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};

// A record with an ordered_json conversion keeps its member order; one with only a json
// conversion comes out in json's sorted order.
template <class T>
Answer answer_of(T&& value) {
    if constexpr (std::is_constructible_v<Answer, T>) return Answer(std::forward<T>(value));
    else return Answer(nlohmann::json(std::forward<T>(value)));
}

template <class R>
Result<Answer> to_answer(R&& r) {
    using T = std::remove_cvref_t<R>;
    if constexpr (std::is_same_v<T, Result<void>>) {
        if (!r) return err(r.error());
        return Answer(nullptr);
    } else if constexpr (IsResult<T>::value) {
        if (!r) return err(r.error());
        return answer_of(std::move(r.value()));
    } else {
        return answer_of(std::forward<R>(r));
    }
}

template <class F, class Params, std::size_t N, std::size_t... I>
Result<Answer> call(const F& body, Core& core, const Args& args, const std::array<const char*, N>& keys,
                    std::index_sequence<I...>) {
    constexpr std::size_t skip = takes_core<Params>() ? 1 : 0;
    // Braced initialisation reads the arguments left to right, so the first bad key is the one
    // reported and nothing after it is read.
    std::tuple<std::remove_cvref_t<std::tuple_element_t<I + skip, Params>>...> values{
        Kind<std::remove_cvref_t<std::tuple_element_t<I + skip, Params>>>::read(args, keys[I])...};
    auto run = [&]() -> decltype(auto) {
        if constexpr (skip == 1) return body(core, std::get<I>(values)...);
        else return body(std::get<I>(values)...);
    };
    if constexpr (std::is_void_v<decltype(run())>) {
        run();
        return Answer(nullptr);
    } else {
        return to_answer(run());
    }
}

template <class F, std::size_t N>
Command make(Runs runs, F body, std::array<const char*, N> keys) {
    using Params = typename Signature<std::decay_t<F>>::Params;
    static_assert(std::tuple_size_v<Params> - (takes_core<Params>() ? 1 : 0) == N,
                  "a command names one key per argument of its body");
    return Command{runs, [body = std::move(body), keys](Core& core, const Args& args) {
                       return call<std::decay_t<F>, Params>(body, core, args, keys, std::make_index_sequence<N>{});
                   }};
}

template <std::size_t N, std::size_t... I>
std::array<const char*, N> to_array(const char* const (&keys)[N], std::index_sequence<I...>) {
    return {keys[I]...};
}

}  // namespace command_detail

// A command that runs inside the delivery call, with and without arguments.
template <class F, std::size_t N>
Command in_call(const char* const (&keys)[N], F body) {
    return command_detail::make(Runs::InCall, std::move(body),
                                command_detail::to_array(keys, std::make_index_sequence<N>{}));
}
template <class F>
Command in_call(F body) {
    return command_detail::make(Runs::InCall, std::move(body), std::array<const char*, 0>{});
}

// A command spawned as a task: it reads its arguments and answers from the task.
template <class F, std::size_t N>
Command task(const char* const (&keys)[N], F body) {
    return command_detail::make(Runs::Task, std::move(body),
                                command_detail::to_array(keys, std::make_index_sequence<N>{}));
}
template <class F>
Command task(F body) {
    return command_detail::make(Runs::Task, std::move(body), std::array<const char*, 0>{});
}

}  // namespace quor
