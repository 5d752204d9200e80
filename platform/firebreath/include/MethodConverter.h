// Binding of member functions and getters to the script's call conventions.
#pragma once

#include <cstddef>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "APITypes.h"
#include "JSExceptions.h"
#include "variant.h"

namespace FB {
namespace detail {

template <class T>
using arg_t = std::remove_cv_t<std::remove_reference_t<T>>;

// Converts the argument at zero-based position index; the page sees positions from 1.
template <class T>
T convertArgument(const variant& value, size_t index) {
    try {
        return value.convert_cast<T>();
    } catch (const bad_variant_cast& e) {
        throw invalid_arguments("Invalid argument conversion from " + e.from + " to " + e.to +
                                " at index " + std::to_string(index + 1));
    }
}

template <class R>
struct invoker {
    template <class F>
    static variant call(F&& f) {
        return variant(f());
    }
};
template <>
struct invoker<void> {
    template <class F>
    static variant call(F&& f) {
        f();
        return variant();
    }
};

template <class C, class R, class... Args, size_t... I>
variant callWithArgs(C* instance, R (C::*method)(Args...) const, const VariantList& in,
                     std::index_sequence<I...>) {
    std::tuple<arg_t<Args>...> args{convertArgument<arg_t<Args>>(in[I], I)...};
    return invoker<R>::call([&] { return (instance->*method)(std::get<I>(args)...); });
}

template <class C, class R, class... Args, size_t... I>
variant callWithArgs(C* instance, R (C::*method)(Args...), const VariantList& in,
                     std::index_sequence<I...>) {
    std::tuple<arg_t<Args>...> args{convertArgument<arg_t<Args>>(in[I], I)...};
    return invoker<R>::call([&] { return (instance->*method)(std::get<I>(args)...); });
}

// A method without parameters ignores whatever the page passes; one with parameters wants
// exactly as many arguments.
inline void checkArgumentCount(size_t given, size_t expected) {
    if (expected == 0) return;
    if (given < expected)
        throw invalid_arguments("Error: Argument " + std::to_string(given + 1) +
                                " is not optional.");
    if (given > expected)
        throw invalid_arguments("Too many arguments, expected " + std::to_string(expected) + ".");
}

template <class C, class M, class... Args>
CallMethodFunctor makeMethod(C* instance, M method) {
    return [instance, method](const VariantList& in) -> variant {
        checkArgumentCount(in.size(), sizeof...(Args));
        return callWithArgs(instance, method, in, std::index_sequence_for<Args...>{});
    };
}

}  // namespace detail

// The instance must outlive the functor: the member table that holds it belongs to the
// instance itself.
template <class C, class R, class... Args>
CallMethodFunctor make_method(C* instance, R (C::*method)(Args...)) {
    return detail::makeMethod<C, R (C::*)(Args...), Args...>(instance, method);
}
template <class C, class R, class... Args>
CallMethodFunctor make_method(C* instance, R (C::*method)(Args...) const) {
    return detail::makeMethod<C, R (C::*)(Args...) const, Args...>(instance, method);
}

template <class C, class R>
PropertyFunctors make_property(C* instance, R (C::*getter)() const) {
    return {[instance, getter]() { return variant((instance->*getter)()); },
            [](const variant&) { throw script_error("Property is read-only"); }};
}
template <class C, class R>
PropertyFunctors make_property(C* instance, R (C::*getter)()) {
    return {[instance, getter]() { return variant((instance->*getter)()); },
            [](const variant&) { throw script_error("Property is read-only"); }};
}
template <class C, class R, class G, class V>
PropertyFunctors make_property(C* instance, R (C::*getter)() const, void (G::*setter)(V)) {
    return {[instance, getter]() { return variant((instance->*getter)()); },
            [instance, setter](const variant& value) {
                (instance->*setter)(detail::convertArgument<detail::arg_t<V>>(value, 0));
            }};
}

}  // namespace FB
