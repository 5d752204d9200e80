#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "TestBrowser.h"

namespace {

using testbrowser::PageObject;
using testbrowser::TestHost;

TEST(BrowserHost, InvokeAsyncRunsLaterOnTheMainThread) {
    auto host = std::make_shared<TestHost>();
    auto page = std::make_shared<PageObject>(host, std::vector<std::string>{"success"});
    std::thread worker([&] { page->InvokeAsync("success", {"a"}); });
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
    host->shutdown();
    host->runPending();
    EXPECT_TRUE(page->calls().empty());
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

}  // namespace
