/*
 * Checks how calls made on worker threads reach the browser's main thread, and how replies, errors
 * and a shutdown find their way back. The thread that runs a test plays the main thread: queued
 * calls run when it pumps the host with runPending or runUntil, so the test decides when they
 * happen. A worker queues a call and goes on, blocks until the call has run, or blocks until a
 * reply object is answered or let go. Results that a worker leaves in plain variables are compared
 * after a join or after an atomic flag has been seen.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "TestBrowser.h"

namespace {

using testbrowser::PageObject;
using testbrowser::TestHost;

// Bounded: a worker that is never released fails the test instead of hanging it.
bool WaitFor(const std::atomic<bool>& flag) {
    // The steady clock keeps the limit at 20 seconds even when the system time is changed
    // meanwhile.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!flag) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A worker's call whose reply the main thread gives later; the worker's outcome as text.
class AwaitingWorker {
public:
    // Starts the worker at once; it blocks until the reply is answered or released. The host is
    // held by reference, so it must outlive this object: the tests declare the host first.
    explicit AwaitingWorker(TestHost& host)
        : m_thread([this, &host] {
              try {
                  // The inner function runs on the main thread and only stores the reply. The
                  // worker stays blocked here until somebody acts on that reply.
                  FB::variant value = host.AwaitOnMainThread(
                      [this](const FB::MainThreadReplyPtr& reply) { m_reply = reply; });
                  m_outcome = value.cast<std::string>();
              } catch (const FB::script_error& e) {
                  m_outcome = std::string("error: ") + e.what();
              }
              // Set last: whoever sees the atomic flag as true also sees the finished outcome, so
              // the string needs no lock.
              m_done = true;
          }) {}
    ~AwaitingWorker() {
        m_reply.reset();  // releases a worker that a failed test left waiting
        // The thread writes to the members of this object, so it must end before they are
        // destroyed.
        m_thread.join();
    }
    // Main thread: the reply, once the call has run there.
    FB::MainThreadReplyPtr& reply() { return m_reply; }
    // Needs no atomic, because the main thread both stores the pointer, while pumping, and reads
    // it here. Turns false again once the reply has been reset.
    bool started() const { return m_reply != nullptr; }
    bool done() const { return m_done; }
    bool waitDone() const { return WaitFor(m_done); }
    // To be read after done() or waitDone() has given true; before that the worker may still be
    // writing it.
    const std::string& outcome() const { return m_outcome; }

private:
    FB::MainThreadReplyPtr m_reply;
    std::string m_outcome;
    std::atomic<bool> m_done{false};
    // Declared last, so that the reply, the outcome and the flag exist before the thread that uses
    // them starts.
    std::thread m_thread;
};

TEST(BrowserHost, InvokeAsyncRunsLaterOnTheMainThread) {
    auto host = std::make_shared<TestHost>();
    auto page = std::make_shared<PageObject>(host, std::vector<std::string>{"success"});
    std::thread worker([&] { page->InvokeAsync("success", {"a"}); });
    // With the worker finished and nothing recorded, the next check shows that the call was queued
    // and not run on the worker.
    worker.join();
    EXPECT_TRUE(page->calls().empty());
    EXPECT_EQ(host->runPending(), 1u);
    ASSERT_EQ(page->calls().size(), 1u);
    EXPECT_EQ(page->calls()[0].thread, std::this_thread::get_id());
    EXPECT_EQ(page->calls()[0].args[0].cast<std::string>(), "a");
}

TEST(BrowserHost, ThrowsOnceTheHostIsGoneAndDropsAfterShutdown) {
    auto host = std::make_shared<TestHost>();
    auto page = std::make_shared<PageObject>(host, std::vector<std::string>{"error"});
    page->InvokeAsync("error", {});
    // Still queued when the host shuts down, so pumping afterwards must not deliver it.
    host->shutdown();
    host->runPending();
    EXPECT_TRUE(page->calls().empty());
    // From here on the page object is left without a host, and a new call throws instead of being
    // dropped silently.
    host.reset();
    try {
        page->InvokeAsync("error", {});
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cannot invoke asynchronously");
    }
}

TEST(BrowserHost, CallOnMainThreadWaitsForTheMainThread) {
    auto host = std::make_shared<TestHost>();
    std::atomic<bool> done{false};
    std::thread::id ranOn;
    std::thread worker([&] {
        // Capturing a local by reference works because the call returns only after the function
        // has run on the main thread.
        host->CallOnMainThread([&] { ranOn = std::this_thread::get_id(); });
        done = true;
    });
    while (!done) host->runPending();
    worker.join();
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(BrowserHost, CallOnMainThreadPassesErrorsAndShutdownToTheCaller) {
    auto host = std::make_shared<TestHost>();
    std::string error;
    std::thread worker([&] {
        try {
            // Thrown on the main thread, yet caught around the call on the worker: the error
            // travels back to the caller with its text.
            host->CallOnMainThread([] { throw FB::script_error("page failed"); });
        } catch (const FB::script_error& e) {
            error = e.what();
        }
    });
    while (error.empty()) host->runPending();
    worker.join();
    EXPECT_EQ(error, "page failed");

    // A call still queued when the host shuts down releases its waiter.
    std::atomic<bool> started{false};
    std::string afterShutdown;
    std::thread late([&] {
        // Set just before the call, so it tells that the thread runs, not that the call is queued.
        // The short sleep below gives the call time to get into the queue.
        started = true;
        try {
            host->CallOnMainThread([] {});
        } catch (const FB::script_error& e) {
            afterShutdown = e.what();
        }
    });
    while (!started) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    host->shutdown();
    host->runPending();
    late.join();
    EXPECT_EQ(afterShutdown, "Shutting down");
}

// The main thread only starts each call and goes on; each worker waits for its own reply.
TEST(BrowserHost, WorkersWaitForTheirOwnRepliesWhileTheMainThreadGoesOn) {
    TestHost host;
    AwaitingWorker first(host), second(host);
    // Pumps until both functions have run. Both workers are then blocked at the same time, each
    // with its own reply.
    ASSERT_TRUE(host.runUntil([&] { return first.started() && second.started(); }));
    // Answered in the reverse order of creation: a mix-up of the two replies would release the
    // first worker or give the wrong text.
    second.reply()->resolve(std::string("second"));
    ASSERT_TRUE(second.waitDone());
    EXPECT_EQ(second.outcome(), "second");
    EXPECT_FALSE(first.done());
    first.reply()->resolve(std::string("first"));
    ASSERT_TRUE(first.waitDone());
    EXPECT_EQ(first.outcome(), "first");
}

// Each case acts on the main thread while a worker is blocked, then compares the worker's text. An
// error shows as the prefix "error: " and the message.
TEST(BrowserHost, AwaitingWorkerHearsTheReplyOrIsReleased) {
    struct Case {
        const char* what;
        // Takes the pointer itself by reference, so that a case can reset it and drop the last
        // hold the test has on the reply.
        std::function<void(FB::MainThreadReplyPtr&, TestHost&)> act;
        const char* outcome;
    } cases[] = {
        {"resolved", [](FB::MainThreadReplyPtr& r, TestHost&) { r->resolve(std::string("v")); },
         "v"},
        {"rejected",
         [](FB::MainThreadReplyPtr& r, TestHost&) {
             // Made before the reply is given: the temporary error shares its text with the
             // one the worker reads.
             std::exception_ptr failure = std::make_exception_ptr(FB::script_error("page failed"));
             r->reject(std::move(failure));
         },
         "error: page failed"},
        {"resolved twice",
         [](FB::MainThreadReplyPtr& r, TestHost&) {
             r->resolve(std::string("v"));
             // The first answer counts: the worker reads "v" and this second one changes nothing.
             r->resolve(std::string("w"));
         },
         "v"},
        {"dropped", [](FB::MainThreadReplyPtr& r, TestHost&) { r.reset(); },
         "error: Shutting down"},
        // The reply is still held, as for a page that never answers.
        {"host shut down", [](FB::MainThreadReplyPtr&, TestHost& host) { host.shutdown(); },
         "error: Shutting down"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new host for each case, since one of them shuts its host down. The worker is declared
        // after it and so is joined before the host goes.
        TestHost host;
        AwaitingWorker worker(host);
        ASSERT_TRUE(host.runUntil([&] { return worker.started(); }));
        c.act(worker.reply(), host);
        ASSERT_TRUE(worker.waitDone());
        EXPECT_EQ(worker.outcome(), c.outcome);
    }
}

TEST(BrowserHost, AwaitAfterShutdownFailsAtOnce) {
    auto host = std::make_shared<TestHost>();
    host->shutdown();
    std::string error;
    std::thread worker([&] {
        try {
            // Nobody pumps this host, so the error must come from the call itself. Were the
            // function run and the reply resolved, the error text would stay empty and the
            // comparison would fail.
            host->AwaitOnMainThread([](const FB::MainThreadReplyPtr& r) { r->resolve(1); });
        } catch (const FB::script_error& e) {
            error = e.what();
        }
    });
    worker.join();
    EXPECT_EQ(error, "Shutting down");
}

}  // namespace
