// A value that may arrive later, with continuations run on the thread that delivers it.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "APITypes.h"
#include "variant.h"

namespace FB {

template <class T>
class Promise;

namespace detail {

template <class T>
struct PromiseValue {
    using type = T;
};
template <>
struct PromiseValue<void> {
    using type = bool;  // only "resolved" is kept
};

// What a continuation returns, called with the value of a Promise<T> (nothing for void).
template <class T, class F>
struct ContinuationResult {
    using type = std::invoke_result_t<F, const T&>;
};
template <class F>
struct ContinuationResult<void, F> {
    using type = std::invoke_result_t<F>;
};

template <class T>
class PromiseState {
public:
    using Value = typename PromiseValue<T>::type;
    using Listener = std::function<void(const Value*, std::exception_ptr)>;

    // The first outcome wins; later ones are ignored.
    void settle(std::optional<Value> value, std::exception_ptr error) {
        std::vector<Listener> listeners;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_settled) return;
            m_settled = true;
            m_value = std::move(value);
            m_error = error;
            listeners.swap(m_listeners);
        }
        for (auto& l : listeners) l(m_value ? &*m_value : nullptr, m_error);
    }

    // Runs the listener at once when settled, else on the thread that settles.
    void listen(Listener listener) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_settled) {
                m_listeners.push_back(std::move(listener));
                return;
            }
        }
        listener(m_value ? &*m_value : nullptr, m_error);
    }

    bool settled() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_settled;
    }

private:
    mutable std::mutex m_mutex;
    bool m_settled = false;
    std::optional<Value> m_value;
    std::exception_ptr m_error;
    std::vector<Listener> m_listeners;
};

}  // namespace detail

// The producer's side of a promise.
template <class T>
class Deferred {
public:
    Deferred() : m_state(std::make_shared<detail::PromiseState<T>>()) {}

    template <class U = T, std::enable_if_t<!std::is_void_v<U>, int> = 0>
    void resolve(U value) const {
        m_state->settle(std::move(value), nullptr);
    }
    template <class U = T, std::enable_if_t<std::is_void_v<U>, int> = 0>
    void resolve() const {
        m_state->settle(true, nullptr);
    }
    void reject(std::exception_ptr error) const { m_state->settle(std::nullopt, error); }

    Promise<T> promise() const { return Promise<T>(m_state); }

private:
    std::shared_ptr<detail::PromiseState<T>> m_state;
};

template <class T>
class Promise {
public:
    using FailFunction = std::function<void(std::exception_ptr)>;

    explicit Promise(std::shared_ptr<detail::PromiseState<T>> state) : m_state(std::move(state)) {}

    template <class U = T, std::enable_if_t<!std::is_void_v<U>, int> = 0>
    static Promise resolved(U value) {
        Deferred<T> d;
        d.resolve(std::move(value));
        return d.promise();
    }
    static Promise rejected(std::exception_ptr error) {
        Deferred<T> d;
        d.reject(error);
        return d.promise();
    }

    bool isSettled() const { return m_state->settled(); }

    // onSuccess(value) runs at once if the value is there, else on the thread that delivers
    // it. What onSuccess throws rejects the returned promise. A rejection runs onFail; without
    // one it passes on to the returned promise.
    template <class F>
    auto then(F onSuccess, FailFunction onFail = {}) const {
        using R = typename detail::ContinuationResult<T, F>::type;
        Deferred<R> next;
        m_state->listen([next, onSuccess, onFail](const auto* value, std::exception_ptr error) {
            if (error) {
                if (!onFail) return next.reject(error);
                try {
                    onFail(error);
                    settleVoid(next);
                } catch (...) {
                    next.reject(std::current_exception());
                }
                return;
            }
            try {
                if constexpr (std::is_void_v<R>) {
                    if constexpr (std::is_void_v<T>)
                        onSuccess();
                    else
                        onSuccess(*value);
                    next.resolve();
                } else {
                    if constexpr (std::is_void_v<T>)
                        next.resolve(onSuccess());
                    else
                        next.resolve(onSuccess(*value));
                }
            } catch (...) {
                next.reject(std::current_exception());
            }
        });
        return next.promise();
    }

private:
    template <class R>
    static void settleVoid(const Deferred<R>& d) {
        if constexpr (std::is_void_v<R>)
            d.resolve();
        else
            d.reject(std::make_exception_ptr(std::logic_error("no value after failure")));
    }

    std::shared_ptr<detail::PromiseState<T>> m_state;
};

// Thrown when a value can be neither a list nor an object read as one.
struct bad_cast_to_list : std::bad_cast {
    const char* what() const noexcept override { return "bad cast"; }
};

namespace detail {
// A list is there at once; a page object is read as an array through its browser
// ("length", then each element), so the promise is settled by the browser's answers.
template <>
struct converter<Promise<VariantList>> {
    static Promise<VariantList> convert(const variant& v);
};
}  // namespace detail

}  // namespace FB
