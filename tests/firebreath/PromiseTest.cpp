/*
 * Checks when and on which thread promise continuations run, and how values and failures pass
 * along a chain. Some promises come from a Deferred or are made rejected; others come from
 * converting a variant to a list. A native list gives its value at once, whereas a page's array
 * has to be read through the host and settles while the test pumps it.
 */
#include <gtest/gtest.h>

#include <thread>

#include "Promise.h"
#include "TestBrowser.h"

namespace {

using testbrowser::PageObject;
using testbrowser::TestHost;

// Rethrows to get at the message. The pointer must not be null and must hold something derived
// from std::exception.
std::string errorText(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    }
}

TEST(Promise, ResolvedRunsAtOnceOnTheCallingThread) {
    auto p = FB::variant(FB::VariantList{"a", "b"}).convert_cast<FB::Promise<FB::VariantList>>();
    std::thread::id ranOn;
    size_t count = 0;
    // The promise is settled already, so the function runs inside then() and both variables are
    // filled when it returns.
    p.then([&](const FB::VariantList& list) {
        ranOn = std::this_thread::get_id();
        count = list.size();
    });
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_EQ(count, 2u);
}

TEST(Promise, PendingRunsOnTheResolvingThreadAndFailuresBecomeRejections) {
    FB::Deferred<int> d;
    std::thread::id ranOn;
    std::string failure;
    // The function returns nothing, hence a Promise<void>. What it throws does not reach resolve()
    // but rejects this next promise.
    FB::Promise<void> next = d.promise().then([&](const int&) {
        ranOn = std::this_thread::get_id();
        throw std::runtime_error("inside");
    });
    next.then([] {}, [&](std::exception_ptr e) { failure = errorText(e); });
    std::thread resolver([&] { d.resolve(1); });
    // Taken before the join, because a joined thread object no longer has the id of its thread.
    std::thread::id resolverId = resolver.get_id();
    resolver.join();
    EXPECT_EQ(ranOn, resolverId);
    EXPECT_EQ(failure, "inside");
}

TEST(Promise, RejectionReachesTheFailureFunctionOnly) {
    bool succeeded = false;
    std::string failure;
    FB::Promise<int>::rejected(std::make_exception_ptr(std::runtime_error("no")))
        .then([&](const int&) { succeeded = true; },
              [&](std::exception_ptr e) { failure = errorText(e); });
    EXPECT_FALSE(succeeded);
    EXPECT_EQ(failure, "no");
}

TEST(Promise, PageArrayIsReadThroughTheBrowser) {
    auto host = std::make_shared<TestHost>();
    auto array = std::make_shared<PageObject>(host, std::vector<std::string>{});
    // The page's array is imitated by a "length" property and elements named by their index.
    array->SetProperty("length", 2);
    array->SetProperty("0", "first");
    array->SetProperty("1", "second");
    auto p = FB::variant(array).convert_cast<FB::Promise<FB::VariantList>>();
    FB::VariantList got;
    p.then([&](const FB::VariantList& list) { got = list; });
    EXPECT_FALSE(p.isSettled());
    // Pumps until a pass runs nothing, so calls queued by earlier calls are carried out too.
    while (host->runPending()) {
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].cast<std::string>(), "second");
}

TEST(Promise, ConversionFailures) {
    try {
        // Text is no list: the conversion itself throws, instead of returning a rejected promise.
        FB::variant("text").convert_cast<FB::Promise<FB::VariantList>>();
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "bad cast");
    }
    auto host = std::make_shared<TestHost>();
    auto array = std::make_shared<PageObject>(host, std::vector<std::string>{});
    // The array object lives on without its host, so its elements can no longer be read and the
    // conversion fails at once.
    host.reset();
    try {
        FB::variant(array).convert_cast<FB::Promise<FB::VariantList>>();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Browser not available, can't convert to array");
    }
}

TEST(Promise, HostShutdownLeavesThePromisePending) {
    auto host = std::make_shared<TestHost>();
    auto array = std::make_shared<PageObject>(host, std::vector<std::string>{});
    array->SetProperty("length", 1);
    bool ran = false;
    auto p = FB::variant(array).convert_cast<FB::Promise<FB::VariantList>>();
    // Both functions set the same flag, so false at the end means neither success nor failure was
    // reported.
    p.then([&](const FB::VariantList&) { ran = true; }, [&](std::exception_ptr) { ran = true; });
    host->shutdown();
    host->runPending();
    EXPECT_FALSE(ran);
}

}  // namespace
