// The bridge between the browser's objects and the framework's, driven through the NPAPI
// entry points with a plug-in of the test's own: value conversion both ways, calls from
// worker threads, and what happens to references when an instance goes away.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "FactoryBase.h"
#include "JSAPIAuto.h"
#include "JSObject.h"
#include "PluginCore.h"
#include "Promise.h"
#include "TestBrowser.h"

namespace {

using npbrowser::Browser;
using npbrowser::ObjRef;
using npbrowser::Value;
using npbrowser::Values;

// A gate the test opens to let workers go on.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    // Guarded by mutex and never set back to false: a gate opens once, and each test gets a new
    // one.
    bool open = false;
    void wait() {
        std::unique_lock<std::mutex> lock(mutex);
        // The condition is checked before sleeping, so a worker that arrives after release()
        // passes straight through, and a spurious wake-up sends it back to waiting.
        cv.wait(lock, [&] { return open; });
    }
    // May be called again on an open gate: some tests open it themselves and TearDown does so once
    // more.
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        cv.notify_all();
    }
};

// Guards g_workers and g_workerErrors. g_gate is not covered: it is replaced only in SetUp, when
// TearDown of the test before has joined its workers.
std::mutex g_workersMutex;
std::vector<std::thread> g_workers;
std::vector<std::string> g_workerErrors;
std::unique_ptr<Gate> g_gate;

// The threads are moved out under the lock and joined without it, because a failing worker takes
// the same mutex to record its error and would otherwise never end. A second call finds an empty
// list and does nothing. Nothing queued for the main thread runs in here, so a worker waiting for
// an answer from the page must have been served, or released by destroying the instance, before
// this is called.
void JoinWorkers() {
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(g_workersMutex);
        workers.swap(g_workers);
    }
    for (std::thread& t : workers) t.join();
}

// Returns a copy made under the lock, so the caller can look at it while workers may still add to
// the original.
std::vector<std::string> WorkerErrors() {
    std::lock_guard<std::mutex> lock(g_workersMutex);
    return g_workerErrors;
}

class ChildAPI : public FB::JSAPIAuto {
public:
    // The text given here is what toString answers, which is how a test recognises this object on
    // the page's side.
    ChildAPI() : FB::JSAPIAuto("child") {}
};

class BridgeAPI : public FB::JSAPIAuto {
public:
    BridgeAPI() {
        registerMethod("Echo", FB::make_method(this, &BridgeAPI::Echo));
        registerMethod("EchoMap", FB::make_method(this, &BridgeAPI::EchoMap));
        registerMethod("Make", FB::make_method(this, &BridgeAPI::Make));
        registerMethod("Call", FB::make_method(this, &BridgeAPI::Call));
        registerMethod("OnWorker", FB::make_method(this, &BridgeAPI::OnWorker));
    }

    FB::variant Echo(const FB::variant& value) { return value; }
    // Taking a map instead of a variant makes the framework read the page object's members, and
    // returning it makes a new page object from them; Echo hands the object itself through.
    FB::VariantMap EchoMap(const FB::VariantMap& map) { return map; }

    // The C++ type put into the variant is what matters in each branch, since the conversion to a
    // script value is chosen by it. An unknown name throws, so a misspelt case fails its test.
    FB::variant Make(const std::string& what) {
        // 2^40 is 1099511627776, too large for an int32, so it can only reach the page as a
        // double. The shift needs a long of 64 bits.
        if (what == "long") return static_cast<long>(1) << 40;
        if (what == "unsigned") return 4000000000u;
        if (what == "short") return static_cast<short>(-5);
        if (what == "float") return 0.5f;
        if (what == "wstring") return std::wstring(L"\u0422\u0435\u0441\u0442");
        if (what == "plugin") return FB::JSAPIPtr(std::make_shared<ChildAPI>());
        if (what == "map")
            return FB::VariantMap{{"a", 1}, {"list", FB::VariantList{std::string("x"), 2}}};
        // A vector of int, unlike a VariantList, has no conversion to a script value; the test
        // expects the call to fail.
        if (what == "vector") return std::vector<int>{1};
        throw FB::script_error("nothing to make of " + what);
    }

    // Calls back into the page while the plug-in's own call is still running on the main thread. A
    // page function that fails makes Invoke throw, and the exception leaves through here to become
    // the script error.
    FB::variant Call(const FB::JSObjectPtr& obj, const std::string& method,
                     const FB::variant& arg) {
        return obj->Invoke(method, {arg});
    }

    // A worker that uses the page object the way the plug-in's members do.
    void OnWorker(const FB::JSObjectPtr& obj, const std::string& what) {
        // Held until the thread is stored, so a worker that fails at once has to wait with its
        // error until it is in the list.
        std::lock_guard<std::mutex> lock(g_workersMutex);
        // The copy in the capture is not const, unlike the parameter, and the lambda is mutable;
        // the reset at its end needs both.
        g_workers.emplace_back([obj = FB::JSObjectPtr(obj), what]() mutable {
            try {
                if (what == "invoke") {
                    // Blocks until the main thread has run the call, so "done" is queued only
                    // after "work" has answered and carries that answer.
                    FB::variant answer = obj->Invoke("work", {std::string("from worker")});
                    obj->InvokeAsync("done", {answer});
                } else if (what == "read") {
                    FB::VariantMap values;
                    FB::JSObject::GetObjectValues(obj, values);
                    obj->InvokeAsync("done", {values});
                } else if (what == "array") {
                    // Read as the signing members read their thumbprint list.
                    auto list = FB::variant(obj).convert_cast<FB::Promise<FB::VariantList>>();
                    // These locals are captured by reference, which relies on the continuation
                    // running inside then(). They are sent straight afterwards: had it been put
                    // off, ranHere would still be false and count 0.
                    bool ranHere = false;
                    size_t count = 0;
                    list.then([&](const FB::VariantList& items) {
                        ranHere = true;
                        count = items.size();
                    });
                    obj->InvokeAsync("done", {static_cast<int>(count), ranHere});
                } else if (what == "keep") {
                    // Does nothing but hold its reference until the gate opens.
                    g_gate->wait();
                } else if (what == "late") {
                    g_gate->wait();
                    // The first of these two calls to throw ends the block, so a worker whose
                    // instance is gone records one error, not two.
                    obj->InvokeAsync("done", {std::string("late")});
                    obj->Invoke("work", {});
                }
            } catch (const std::exception& e) {
                // An exception that left the thread function would end the whole test program, so
                // it is kept as text for WorkerErrors.
                std::lock_guard<std::mutex> lock(g_workersMutex);
                g_workerErrors.push_back(e.what());
            }
            obj.reset();  // the last reference may be this thread's
        });
    }
};

class BridgePlugin : public FB::PluginCore {
public:
    bool HandleEvent(FB::PluginEvent*, FB::PluginEventSource*) override { return false; }
    FB::JSAPIPtr createJSAPI() override { return std::make_shared<BridgeAPI>(); }
};

class BridgeFactory : public FB::FactoryBase {
public:
    FB::PluginCorePtr createPlugin(const std::string&) override {
        return std::make_shared<BridgePlugin>();
    }
};

}  // namespace

// The framework links against this and the two functions below by name, so they stand outside the
// unnamed namespace, which is reopened after them. The factory is made on the first call and
// shared by later ones.
FB::FactoryBasePtr getFactoryInstance() {
    static auto factory = std::make_shared<BridgeFactory>();
    return factory;
}
std::string GetPluginName(const std::string&) { return "Bridge"; }
std::string GetPluginDescription(const std::string&) { return "Bridge"; }

namespace {

// Gives each test a started browser with one plug-in instance and its script object. TearDown then
// checks that the test left no live object, no violation and no running worker behind.
class BridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_gate = std::make_unique<Gate>();
        {
            std::lock_guard<std::mutex> lock(g_workersMutex);
            g_workerErrors.clear();
        }
        browser = std::make_unique<Browser>(Browser::EntryPoints{
            NP_GetEntryPoints, NP_Initialize, NP_Shutdown, NP_GetMIMEDescription, NP_GetValue});
        ASSERT_EQ(browser->start(), NPERR_NO_ERROR);
        NPError error;
        npp = browser->newInstance("application/x-bridge", {}, error);
        ASSERT_EQ(error, NPERR_NO_ERROR);
        plugin = browser->scriptableObject(npp);
        ASSERT_TRUE(plugin);
    }
    void TearDown() override {
        // The order matters from here on. The gate opens first, since joining a worker that still
        // waits at it would never return.
        g_gate->release();
        JoinWorkers();
        // The fixture's own reference has to go before live objects are counted.
        plugin.reset();
        // Some tests destroy the instance themselves.
        if (browser->isLive(npp)) {
            EXPECT_EQ(browser->destroyInstance(npp), NPERR_NO_ERROR);
        }
        // Workers leave their releases queued for the main thread; they have to run before the
        // count below can be zero.
        browser->runPending();
        EXPECT_EQ(browser->liveObjects(), 0u);
        EXPECT_EQ(browser->violations(), std::vector<std::string>());
        EXPECT_EQ(browser->stop(), NPERR_NO_ERROR);
        browser.reset();
    }
    npbrowser::Result call(const std::string& member, const Values& args) {
        return browser->invoke(plugin, member, args);
    }
    std::unique_ptr<Browser> browser;
    NPP npp = nullptr;
    ObjRef plugin;
};

TEST_F(BridgeTest, PageValuesComeBackUnchanged) {
    ObjRef page = browser->newObject();
    // The smallest int32 is written as a difference because 2147483648 alone does not fit an int.
    // The string with a zero byte inside is given its length of 3, since it would otherwise end
    // after the first letter.
    const Values values = {
        Value::Undefined(),
        Value::NullValue(),
        Value::Of(true),
        Value::Of(false),
        Value::Of(int32_t{-2147483647 - 1}),
        Value::Of(2.5),
        Value::Str(""),
        Value::Str(u8"Тестовая Строка"),
        Value::Str(std::string("a\0b", 3)),
        Value::Obj(page),
    };
    for (const Value& v : values) {
        npbrowser::Result r = call("Echo", {v});
        ASSERT_TRUE(r.ok) << r.exception;
        EXPECT_EQ(r.value, v);
    }
}

TEST_F(BridgeTest, FrameworkValuesBecomeScriptValues) {
    struct Case {
        const char* what;
        Value expected;
    };
    // 2^40 and 4000000000 both exceed 2147483647, the largest int32, and are expected as doubles,
    // while the short becomes an int32. 0.5 is exact in binary, so float and double compare equal.
    const Case cases[] = {
        {"long", Value::Of(1099511627776.0)}, {"unsigned", Value::Of(4000000000.0)},
        {"short", Value::Of(int32_t{-5})},    {"float", Value::Of(0.5)},
        {"wstring", Value::Str(u8"Тест")},
    };
    for (const Case& c : cases) {
        npbrowser::Result r = call("Make", {Value::Str(c.what)});
        ASSERT_TRUE(r.ok) << r.exception;
        EXPECT_EQ(r.value, c.expected) << c.what;
    }
    npbrowser::Result r = call("Make", {Value::Str("vector")});
    EXPECT_FALSE(r.ok);
    // rfind from position 0 tests for a prefix. The rest of the type's name is left open because
    // it differs between standard libraries.
    EXPECT_EQ(r.exception.rfind("Cannot pass a value of type std::vector<int", 0), 0u)
        << r.exception;
}

// Maps and lists are made by the page's own constructors, so the page gets real objects.
TEST_F(BridgeTest, MapsAndListsBecomePageObjects) {
    npbrowser::Result r = call("Make", {Value::Str("map")});
    ASSERT_TRUE(r.ok) << r.exception;
    ASSERT_EQ(r.value.kind, Value::Object);
    auto* map = Browser::page(r.value.obj);
    ASSERT_TRUE(map->find("a"));
    EXPECT_EQ(*map->find("a"), Value::Of(int32_t{1}));
    ASSERT_TRUE(map->find("list"));
    auto* list = Browser::page(map->find("list")->obj);
    EXPECT_TRUE(list->isArray);
    EXPECT_EQ(*list->find("length"), Value::Of(int32_t{2}));
    EXPECT_EQ(*list->find("0"), Value::Str("x"));
    EXPECT_EQ(*list->find("1"), Value::Of(int32_t{2}));

    // The key "0" looks like an array index, yet it must come through as a member just as the
    // others do.
    ObjRef params = browser->newObject(
        {{"text", Value::Str(u8"Я")}, {"n", Value::Of(int32_t{7})}, {"0", Value::Of(true)}});
    r = call("EchoMap", {Value::Obj(params)});
    ASSERT_TRUE(r.ok) << r.exception;
    auto* copy = Browser::page(r.value.obj);
    // A different object with the same members: the map was rebuilt, not handed through.
    EXPECT_NE(copy, Browser::page(params));
    ASSERT_EQ(copy->properties.size(), 3u);
    EXPECT_EQ(*copy->find("text"), Value::Str(u8"Я"));
    EXPECT_EQ(*copy->find("n"), Value::Of(int32_t{7}));
    EXPECT_EQ(*copy->find("0"), Value::Of(true));
}

TEST_F(BridgeTest, PluginObjectsStayPluginObjects) {
    npbrowser::Result made = call("Make", {Value::Str("plugin")});
    ASSERT_TRUE(made.ok) << made.exception;
    ASSERT_EQ(made.value.kind, Value::Object);
    EXPECT_EQ(browser->invoke(made.value.obj, "toString", {}).value, Value::Str("child"));
    // The plug-in's object goes into the plug-in as an argument and comes out again, and must
    // still answer as the child rather than as some page object.
    npbrowser::Result back = call("Echo", {made.value});
    ASSERT_TRUE(back.ok) << back.exception;
    EXPECT_EQ(browser->invoke(back.value.obj, "toString", {}).value, Value::Str("child"));
}

TEST_F(BridgeTest, PageFunctionThatFailsIsAScriptError) {
    ObjRef page = browser->newCallback();
    // Returning false is how a page function reports failure to the browser; returning true with
    // out filled in is success.
    Browser::page(page)->methods["fail"] = [](const Values&, Value&) { return false; };
    Browser::page(page)->methods["twice"] = [](const Values& args, Value& out) {
        out = Value::Of(args.at(0).i * 2);
        return true;
    };
    EXPECT_EQ(call("Call", {Value::Obj(page), Value::Str("twice"), Value::Of(int32_t{21})}).value,
              Value::Of(int32_t{42}));
    // A function that fails and one that does not exist give the same kind of message, told apart
    // only by the method's name.
    for (const char* method : {"fail", "missing"}) {
        npbrowser::Result r = call("Call", {Value::Obj(page), Value::Str(method), Value()});
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.exception, std::string("Error calling method ") + method);
    }
}

// A worker's synchronous call runs on the main thread while the worker waits for its answer.
TEST_F(BridgeTest, WorkerCallsRunOnTheMainThread) {
    ObjRef callback = browser->newCallback();
    auto* page = Browser::page(callback);
    page->methods["work"] = [](const Values&, Value& out) {
        out = Value::Str("answer");
        return true;
    };
    ASSERT_TRUE(call("OnWorker", {Value::Obj(callback), Value::Str("invoke")}).ok);
    // The main thread has to run its queue before the workers are joined: the worker is blocked in
    // Invoke until "work" is answered here. The two calls awaited are "work" and then "done".
    ASSERT_TRUE(browser->runUntil([&] { return page->calls.size() == 2; }));
    JoinWorkers();
    EXPECT_EQ(page->calls[0].name, "work");
    EXPECT_EQ(page->calls[0].args, Values{Value::Str("from worker")});
    EXPECT_EQ(page->calls[1].name, "done");
    EXPECT_EQ(page->calls[1].args, Values{Value::Str("answer")});
    for (const auto& c : page->calls) {
        EXPECT_TRUE(c.onMainThread) << c.name;
        // The worker's calls run from the main thread's queue, after OnWorker has returned, and
        // not nested in a call into the plug-in.
        EXPECT_FALSE(c.insidePluginCall) << c.name;
    }
    EXPECT_EQ(WorkerErrors(), std::vector<std::string>());
}

TEST_F(BridgeTest, WorkerReadsThePageObject) {
    ObjRef params = browser->newCallback();
    auto* page = Browser::page(params);
    page->set("thumbprint", Value::Str("AB"));
    page->set("detached", Value::Of(true));
    ASSERT_TRUE(call("OnWorker", {Value::Obj(params), Value::Str("read")}).ok);
    // Reading properties calls none of the page's methods, so the first recorded call is already
    // "done" with the values.
    ASSERT_TRUE(browser->runUntil([&] { return !page->calls.empty(); }));
    JoinWorkers();
    ASSERT_EQ(page->calls[0].name, "done");
    ASSERT_EQ(page->calls[0].args.size(), 1u);
    auto* values = Browser::page(page->calls[0].args[0].obj);
    EXPECT_EQ(*values->find("thumbprint"), Value::Str("AB"));
    EXPECT_EQ(*values->find("detached"), Value::Of(true));
    page->calls.clear();
}

// The browser answers a worker's reads at once, so a page array is a list before the
// worker attaches its continuation, which then runs on the worker itself.
TEST_F(BridgeTest, PageArrayIsReadWhileTheWorkerWaits) {
    ObjRef array = browser->newCallback();
    auto* page = Browser::page(array);
    page->set("length", Value::Of(2));
    page->set("0", Value::Str("a"));
    page->set("1", Value::Str("b"));
    ASSERT_TRUE(call("OnWorker", {Value::Obj(array), Value::Str("array")}).ok);
    ASSERT_TRUE(browser->runUntil([&] { return !page->calls.empty(); }));
    JoinWorkers();
    ASSERT_EQ(page->calls[0].name, "done");
    EXPECT_EQ(page->calls[0].args.at(0), Value::Of(2));
    // The ranHere flag: the continuation had run by the time then() returned.
    EXPECT_EQ(page->calls[0].args.at(1), Value::Of(true));
    EXPECT_EQ(WorkerErrors(), std::vector<std::string>());
    page->calls.clear();
}

// The browser's objects are released on its main thread, whoever lets go of them last.
TEST_F(BridgeTest, ReferenceDroppedOnAWorkerIsReleasedOnTheMainThread) {
    ObjRef callback = browser->newCallback();
    ASSERT_TRUE(call("OnWorker", {Value::Obj(callback), Value::Str("keep")}).ok);
    // One reference is the test's own and one belongs to the plug-in, held for the worker.
    EXPECT_EQ(browser->refCount(callback), 2u);
    g_gate->release();
    JoinWorkers();
    // The worker has ended and let go, yet the count stays at 2: the release is only queued. It
    // drops to 1 once runPending has run it on this thread.
    EXPECT_EQ(browser->refCount(callback), 2u);
    browser->runPending();
    EXPECT_EQ(browser->refCount(callback), 1u);
}

// Destroying the instance gives back every browser object at once; a worker that still holds
// one fails quietly and queues nothing for the instance that is gone.
TEST_F(BridgeTest, DestroyGivesBackWhatWorkersHold) {
    ObjRef callback = browser->newCallback();
    ASSERT_TRUE(call("OnWorker", {Value::Obj(callback), Value::Str("late")}).ok);
    ASSERT_EQ(browser->destroyInstance(npp), NPERR_NO_ERROR);
    // Only the test's reference is left, although the worker still holds its pointer behind the
    // closed gate.
    EXPECT_EQ(browser->refCount(callback), 1u);
    g_gate->release();
    JoinWorkers();
    browser->runPending();
    EXPECT_TRUE(Browser::page(callback)->calls.empty());
    ASSERT_EQ(WorkerErrors().size(), 1u);
    EXPECT_FALSE(WorkerErrors()[0].empty());
}

TEST_F(BridgeTest, DestroyWakesAWorkerWaitingForTheMainThread) {
    ObjRef callback = browser->newCallback();
    ASSERT_TRUE(call("OnWorker", {Value::Obj(callback), Value::Str("invoke")}).ok);
    // Waits until the worker's call is in the queue but does not run it, so the instance is
    // destroyed while the worker is blocked on its answer.
    ASSERT_TRUE(browser->waitForQueued());
    ASSERT_EQ(browser->destroyInstance(npp), NPERR_NO_ERROR);
    // Returns only if destroying the instance woke the worker, as nothing here ever runs its call.
    JoinWorkers();
    EXPECT_EQ(WorkerErrors(), std::vector<std::string>{"Shutting down"});
    // Whatever is still queued gets its chance now and must not reach the page.
    browser->runPending();
    EXPECT_TRUE(Browser::page(callback)->calls.empty());
}

// Calls no browser makes, through the class of the plug-in's object.
TEST_F(BridgeTest, MalformedCallsFailWithoutHarm) {
    // The functions are called straight from the class table, so the arguments reach the plug-in
    // just as they are set up here.
    NPClass* cls = plugin.get()->_class;
    NPObject* obj = plugin.get();
    NPIdentifier echo = browser->stringId("Echo");
    NPVariant result;
    VOID_TO_NPVARIANT(result);
    NPVariant arg;

    // A count of 2 without an argument array must be refused before anything is read from it.
    EXPECT_FALSE(cls->invoke(obj, echo, nullptr, 2, &result));
    EXPECT_EQ(browser->takeException(), "Invalid Arguments");
    INT32_TO_NPVARIANT(1, arg);
    EXPECT_FALSE(cls->invoke(obj, echo, &arg, 1, nullptr));
    EXPECT_FALSE(cls->invoke(obj, nullptr, &arg, 1, &result));
    EXPECT_FALSE(cls->getProperty(obj, nullptr, &result));
    EXPECT_FALSE(cls->hasMethod(obj, nullptr));
    EXPECT_FALSE(cls->setProperty(obj, echo, nullptr));
    EXPECT_FALSE(cls->enumerate(obj, nullptr, nullptr));
    EXPECT_FALSE(cls->construct(obj, nullptr, 0, &result));

    const int unknownType = 99;  // no enumerator: stored as the raw number a browser could send
    std::memcpy(&arg.type, &unknownType, sizeof arg.type);
    EXPECT_FALSE(cls->invoke(obj, echo, &arg, 1, &result));
    EXPECT_EQ(browser->takeException(), "Invalid Arguments");
    // A string of length 3 whose characters are a null pointer.
    STRINGN_TO_NPVARIANT(nullptr, 3, arg);
    EXPECT_FALSE(cls->invoke(obj, echo, &arg, 1, &result));
    EXPECT_EQ(browser->takeException(), "Invalid Arguments");
    BOOLEAN_TO_NPVARIANT(true, arg);
    const unsigned char two = 2;  // a bool byte that is neither 0 nor 1
    // Copied as a raw byte because an assignment would turn it into 0 or 1. The result is checked
    // only for being a boolean, not for which one.
    std::memcpy(&arg.value.boolValue, &two, 1);
    ASSERT_TRUE(cls->invoke(obj, echo, &arg, 1, &result));
    EXPECT_TRUE(NPVARIANT_IS_BOOLEAN(result));
    // An argument marked as an object but without a pointer is taken as null, not refused.
    OBJECT_TO_NPVARIANT(nullptr, arg);
    ASSERT_TRUE(cls->invoke(obj, echo, &arg, 1, &result));
    EXPECT_TRUE(NPVARIANT_IS_NULL(result));

    // An integer name is a member name like any other.
    EXPECT_FALSE(cls->invoke(obj, browser->intId(0), nullptr, 0, &result));
    EXPECT_EQ(browser->takeException(), "The specified member does not exist: 0");
}

}  // namespace
