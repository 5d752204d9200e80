// A browser for tests: a host whose main thread is the thread that made it, and page
// objects that record every call made on them.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BrowserHost.h"
#include "JSObject.h"

namespace testbrowser {

class TestHost : public FB::BrowserHost {
public:
    TestHost() : m_mainThread(std::this_thread::get_id()) {}

    bool ScheduleAsyncCall(void (*func)(void*), void* userData) const override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queue.emplace_back(func, userData);
        return true;
    }
    bool isMainThread() const override { return std::this_thread::get_id() == m_mainThread; }

    // Runs what is queued now, as the browser's event loop would; returns how many ran.
    size_t runPending() {
        std::deque<std::pair<void (*)(void*), void*>> queue;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            queue.swap(m_queue);
        }
        for (auto& call : queue) call.first(call.second);
        return queue.size();
    }
    // Runs the main loop until done() holds; false if it still does not after the limit.
    template <class Done>
    bool runUntil(Done done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            if (!runPending()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    ~TestHost() override {
        shutdown();
        runPending();  // queued calls free themselves without running
    }

private:
    std::thread::id m_mainThread;
    mutable std::mutex m_mutex;
    mutable std::deque<std::pair<void (*)(void*), void*>> m_queue;
};

struct Call {
    std::string name;
    FB::VariantList args;
    std::thread::id thread;
};

// A page object with the given members; a member's function may be replaced per test.
class PageObject : public FB::JSObject {
public:
    PageObject(const FB::BrowserHostPtr& host, std::vector<std::string> members)
        : FB::JSObject(host), m_members(std::move(members)) {}

    using FB::JSObject::getMemberNames;
    void getMemberNames(std::vector<std::string>& names) const override {
        std::lock_guard<std::mutex> lock(m_mutex);
        names.insert(names.end(), m_members.begin(), m_members.end());
    }
    size_t getMemberCount() const override { return m_members.size(); }
    bool HasMethod(const std::string& name) const override { return has(name); }
    bool HasProperty(const std::string& name) const override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_values.count(name) != 0;
    }
    FB::variant GetProperty(const std::string& name) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_values.find(name);
        return it == m_values.end() ? FB::variant() : it->second;
    }
    void SetProperty(const std::string& name, const FB::variant& value) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_values[name] = value;
    }
    void RemoveProperty(const std::string& name) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_values.erase(name);
    }

    // As in a real browser, a call from another thread runs on the main thread and the
    // caller waits for it.
    FB::variant Invoke(const std::string& name, const FB::VariantList& args) override {
        auto host = getHost();
        if (host && !host->isMainThread())
            return host->CallOnMainThread(
                std::function<FB::variant()>([&] { return invokeHere(name, args); }));
        return invokeHere(name, args);
    }

    void setFunction(const std::string& name,
                     std::function<FB::variant(const FB::VariantList&)> f) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_functions[name] = std::move(f);
    }
    void setMembers(std::vector<std::string> members) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_members = std::move(members);
    }
    std::vector<Call> calls() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }

private:
    FB::variant invokeHere(const std::string& name, const FB::VariantList& args) {
        std::function<FB::variant(const FB::VariantList&)> f;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_calls.push_back({name, args, std::this_thread::get_id()});
            auto it = m_functions.find(name);
            if (it != m_functions.end()) f = it->second;
        }
        if (!has(name)) throw FB::invalid_member(name);
        return f ? f(args) : FB::variant();
    }
    bool has(const std::string& name) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& m : m_members)
            if (m == name) return true;
        return false;
    }

    std::vector<std::string> m_members;
    FB::VariantMap m_values;
    std::map<std::string, std::function<FB::variant(const FB::VariantList&)>> m_functions;
    mutable std::mutex m_mutex;
    std::vector<Call> m_calls;
};

}  // namespace testbrowser
