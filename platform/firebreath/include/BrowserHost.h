// The browser as the plug-in sees it: the page's main thread and the objects it owns.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "APITypes.h"

namespace FB {

struct ReplyState;

// The outcome of a call that a worker waits for, given once on the main thread. A reply
// dropped without an outcome fails its call with "Shutting down".
class MainThreadReply {
public:
    explicit MainThreadReply(std::shared_ptr<ReplyState> state);
    MainThreadReply(const MainThreadReply&) = delete;
    MainThreadReply& operator=(const MainThreadReply&) = delete;
    ~MainThreadReply();

    void resolve(variant value);
    void reject(std::exception_ptr error);

private:
    std::shared_ptr<ReplyState> m_state;
};
using MainThreadReplyPtr = std::shared_ptr<MainThreadReply>;

class BrowserHost : public std::enable_shared_from_this<BrowserHost> {
public:
    BrowserHost();
    BrowserHost(const BrowserHost&) = delete;
    BrowserHost& operator=(const BrowserHost&) = delete;
    virtual ~BrowserHost();

    // Queues func(userData) on the browser's main thread; false when it cannot be queued.
    virtual bool ScheduleAsyncCall(void (*func)(void*), void* userData) const = 0;
    virtual bool isMainThread() const = 0;

    // Queues a call on the main thread; it is dropped when obj has died or the host shut
    // down by then. False when the call could not be queued.
    bool ScheduleOnMainThread(const std::shared_ptr<void>& obj, std::function<void()> func) const;

    // Runs func on the main thread and waits for it; on the main thread it runs at once.
    // Throws script_error "Shutting down" or "Could not marshal to main thread".
    void CallOnMainThread(const std::function<void()>& func) const;
    template <class R>
    R CallOnMainThread(const std::function<R()>& func) const {
        R result{};
        CallOnMainThread(std::function<void()>([&] { result = func(); }));
        return result;
    }

    // From a worker: runs start on the main thread with the reply of the call, which start or
    // later main-thread work (the page's answer arriving as a message) completes. Only the
    // worker waits for it: the main thread goes back to its loop at once. start owns what it
    // uses, since a shutdown releases the worker before it may have run. On the main thread
    // start runs at once and must have replied when it returns. Throws what the reply was
    // rejected with, or script_error "Shutting down" (also when the host shuts down while the
    // worker waits) or "Could not marshal to main thread".
    variant AwaitOnMainThread(std::function<void(const MainThreadReplyPtr&)> start) const;

    // Page objects kept alive for an instance until the instance lets them go.
    void retainJSAPIPtr(const JSAPIPtr& obj) const;
    void releaseJSAPIPtr(const JSAPIPtr& obj) const;
    void freeRetainedObjects() const;

    // After shutdown nothing more is queued or run on the main thread, and every worker that
    // waits for a reply is released.
    virtual void shutdown();
    bool isShutDown() const { return m_isShutDown; }

private:
    std::atomic<bool> m_isShutDown{false};
    mutable std::mutex m_awaitMutex;
    mutable std::vector<std::shared_ptr<ReplyState>> m_awaiting;
    mutable std::mutex m_retainMutex;
    mutable std::vector<JSAPIPtr> m_retained;
};

}  // namespace FB
