#include "BrowserHost.h"

#include <algorithm>
#include <condition_variable>

#include "JSAPI.h"
#include "JSExceptions.h"
#include "variant.h"

namespace FB {

namespace {

struct QueuedCall {
    std::weak_ptr<void> obj;
    bool hasObj;
    std::function<void()> func;
    const BrowserHost* host;
};

void runQueuedCall(void* userData) {
    std::unique_ptr<QueuedCall> call(static_cast<QueuedCall*>(userData));
    if (call->host->isShutDown()) return;
    std::shared_ptr<void> keep = call->obj.lock();
    if (call->hasObj && !keep) return;
    call->func();
}

// Completion of a blocking call; a call that is destroyed without having run (dropped by a
// host that shuts down) releases its waiter too.
struct SyncState {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    bool ran = false;
    std::exception_ptr error;
};

struct SyncGuard {
    explicit SyncGuard(std::shared_ptr<SyncState> s) : state(std::move(s)) {}
    SyncGuard(const SyncGuard&) = delete;
    SyncGuard& operator=(const SyncGuard&) = delete;
    std::shared_ptr<SyncState> state;
    ~SyncGuard() {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->finished = true;
        state->done.notify_all();
    }
};

std::exception_ptr ShuttingDown() { return std::make_exception_ptr(script_error("Shutting down")); }

}  // namespace

// What a worker that awaits a reply waits on: its own, so the main thread never waits for it.
struct ReplyState {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    variant value;
    std::exception_ptr error;

    // The first outcome counts: a shutdown may have released the worker already.
    void complete(variant result, std::exception_ptr failure) {
        std::lock_guard<std::mutex> lock(mutex);
        if (finished) return;
        value = std::move(result);
        error = std::move(failure);
        finished = true;
        done.notify_all();
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        if (finished) return;
        error = ShuttingDown();
        finished = true;
        done.notify_all();
    }
    // The worker's: the outcome is moved out, so that the worker alone holds the exception it
    // rethrows, whichever thread lets go of the state last.
    variant take(bool wait) {
        std::unique_lock<std::mutex> lock(mutex);
        if (wait) done.wait(lock, [&] { return finished; });
        if (!finished) throw script_error("Could not marshal to main thread");
        variant result = std::move(value);
        std::exception_ptr failure = std::move(error);
        error = nullptr;
        lock.unlock();
        if (failure) std::rethrow_exception(failure);
        return result;
    }
};

MainThreadReply::MainThreadReply(std::shared_ptr<ReplyState> state) : m_state(std::move(state)) {}

MainThreadReply::~MainThreadReply() { m_state->release(); }

void MainThreadReply::resolve(variant value) { m_state->complete(std::move(value), nullptr); }

void MainThreadReply::reject(std::exception_ptr error) {
    m_state->complete(variant(), std::move(error));
}

BrowserHost::BrowserHost() = default;
BrowserHost::~BrowserHost() = default;

bool BrowserHost::ScheduleOnMainThread(const std::shared_ptr<void>& obj,
                                       std::function<void()> func) const {
    if (isShutDown()) return false;
    auto* call = new QueuedCall{obj, static_cast<bool>(obj), std::move(func), this};
    if (!ScheduleAsyncCall(&runQueuedCall, call)) {
        delete call;
        return false;
    }
    return true;
}

void BrowserHost::CallOnMainThread(const std::function<void()>& func) const {
    if (isShutDown()) throw script_error("Shutting down");
    if (isMainThread()) {
        func();
        return;
    }
    auto state = std::make_shared<SyncState>();
    auto guard = std::make_shared<SyncGuard>(state);
    bool queued = ScheduleOnMainThread(nullptr, [guard, func] {
        try {
            func();
        } catch (...) {
            guard->state->error = std::current_exception();
        }
        guard->state->ran = true;
    });
    guard.reset();
    if (!queued) throw script_error("Could not marshal to main thread");
    std::unique_lock<std::mutex> lock(state->mutex);
    state->done.wait(lock, [&] { return state->finished; });
    if (!state->ran) throw script_error("Shutting down");
    // Moved out, so that this worker alone holds the exception it rethrows, whichever thread
    // lets go of the state last.
    std::exception_ptr error = std::move(state->error);
    state->error = nullptr;
    lock.unlock();
    if (error) std::rethrow_exception(error);
}

variant BrowserHost::AwaitOnMainThread(std::function<void(const MainThreadReplyPtr&)> start) const {
    auto state = std::make_shared<ReplyState>();
    auto reply = std::make_shared<MainThreadReply>(state);
    auto run = [reply, start = std::move(start)] {
        // Handed over once the handler is done with it: the worker then holds the only
        // reference to what it rethrows.
        std::exception_ptr failure;
        try {
            start(reply);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) reply->reject(std::move(failure));
    };
    if (isMainThread()) {
        if (isShutDown()) throw script_error("Shutting down");
        run();
        return state->take(false);
    }
    {
        // Registered before it is queued: a shutdown from now on releases this worker.
        std::lock_guard<std::mutex> lock(m_awaitMutex);
        if (isShutDown()) throw script_error("Shutting down");
        m_awaiting.push_back(state);
    }
    struct Unregister {
        const BrowserHost& host;
        const std::shared_ptr<ReplyState>& state;
        ~Unregister() {
            std::lock_guard<std::mutex> lock(host.m_awaitMutex);
            auto it = std::find(host.m_awaiting.begin(), host.m_awaiting.end(), state);
            if (it != host.m_awaiting.end()) host.m_awaiting.erase(it);
        }
    } unregister{*this, state};
    bool queued = ScheduleOnMainThread(nullptr, std::move(run));
    reply.reset();
    if (!queued) throw script_error("Could not marshal to main thread");
    return state->take(true);
}

void BrowserHost::retainJSAPIPtr(const JSAPIPtr& obj) const {
    std::lock_guard<std::mutex> lock(m_retainMutex);
    m_retained.push_back(obj);
}

void BrowserHost::releaseJSAPIPtr(const JSAPIPtr& obj) const {
    std::lock_guard<std::mutex> lock(m_retainMutex);
    auto it = std::find(m_retained.begin(), m_retained.end(), obj);
    if (it != m_retained.end()) m_retained.erase(it);
}

void BrowserHost::freeRetainedObjects() const {
    std::vector<JSAPIPtr> released;
    {
        std::lock_guard<std::mutex> lock(m_retainMutex);
        released.swap(m_retained);
    }
}

void BrowserHost::shutdown() {
    std::vector<std::shared_ptr<ReplyState>> awaiting;
    {
        std::lock_guard<std::mutex> lock(m_awaitMutex);
        m_isShutDown = true;
        awaiting.swap(m_awaiting);
    }
    for (const auto& state : awaiting) state->release();
    freeRetainedObjects();
}

}  // namespace FB
