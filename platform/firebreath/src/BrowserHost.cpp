#include "BrowserHost.h"

#include <algorithm>
#include <condition_variable>

#include "JSAPI.h"
#include "JSExceptions.h"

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

}  // namespace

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
    if (state->error) std::rethrow_exception(state->error);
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
    m_isShutDown = true;
    freeRetainedObjects();
}

}  // namespace FB
