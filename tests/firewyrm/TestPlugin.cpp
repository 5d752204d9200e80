// A plug-in for driving the road itself: members that read page objects from worker threads,
// hand values back unchanged and give out objects of their own.
#include <atomic>
#include <memory>
#include <sstream>
#include <thread>

#include "FactoryBase.h"
#include "JSAPIAuto.h"
#include "JSObject.h"
#include "PluginCore.h"
#include "PluginInfo.h"
#include "Promise.h"

namespace {

// What cannot be delivered any more (the page is gone) is dropped, as the members do.
void Deliver(const FB::JSObjectPtr& callback, const char* member, const FB::VariantList& args) {
    try {
        callback->InvokeAsync(member, args);
    } catch (const std::exception&) {
    }
}

class Child : public FB::JSAPIAuto {
public:
    Child() { registerMethod("Name", FB::make_method(this, &Child::Name)); }
    std::string Name() { return "child"; }
};

class RoadAPI : public FB::JSAPIAuto {
public:
    RoadAPI() {
        registerMethod("Echo", FB::make_method(this, &RoadAPI::Echo));
        registerMethod("MakeChild", FB::make_method(this, &RoadAPI::MakeChild));
        registerMethod("ReadArray", FB::make_method(this, &RoadAPI::ReadArray));
        registerMethod("AskFromWorker", FB::make_method(this, &RoadAPI::AskFromWorker));
        registerMethod("CallNow", FB::make_method(this, &RoadAPI::CallNow));
        registerMethod("DeliverText", FB::make_method(this, &RoadAPI::DeliverText));
    }

    // A text of the given length through success, from a worker as the members send their
    // results: a delivery that fails goes to error with its text.
    void DeliverText(double length, const FB::JSObjectPtr& callback) {
        std::thread([length, callback] {
            try {
                callback->InvokeAsync(
                    "success", FB::VariantList{std::string(static_cast<size_t>(length), 'x')});
            } catch (const std::exception& e) {
                Deliver(callback, "error", FB::VariantList{e.what()});
            }
        }).detach();
    }

    // A call into the page made on the main thread, waited for there.
    FB::variant CallNow(const FB::JSObjectPtr& callback) {
        return callback->Invoke("call", FB::VariantList{});
    }

    FB::variant Echo(const FB::variant& value) { return value; }
    FB::JSAPIPtr MakeChild() { return std::make_shared<Child>(); }

    // Reads the list as SignData does: a promise whose continuation runs where the list
    // arrives; it tells whether the worker had ended by then.
    void ReadArray(const FB::variant& list, const FB::JSObjectPtr& callback) {
        auto workerEnded = std::make_shared<std::atomic<bool>>(false);
        std::thread([list, callback, workerEnded] {
            try {
                auto elements = list.convert_cast<FB::Promise<FB::VariantList>>();
                elements.then(
                    [callback, workerEnded](const FB::VariantList& items) {
                        Deliver(callback, "success",
                                FB::VariantList{FB::variant(items), workerEnded->load()});
                    },
                    [callback](std::exception_ptr error) {
                        try {
                            std::rethrow_exception(error);
                        } catch (const std::exception& e) {
                            Deliver(callback, "error", FB::VariantList{e.what()});
                        }
                    });
            } catch (const std::exception& e) {
                Deliver(callback, "error", FB::VariantList{e.what()});
            }
            *workerEnded = true;
        }).detach();
    }

    // A worker's synchronous calls into the page, marshalled to the main thread.
    void AskFromWorker(const FB::JSObjectPtr& callback) {
        std::thread([callback] {
            try {
                std::ostringstream names;
                for (const auto& name : callback->getMemberNames()) names << name << ",";
                FB::variant label = callback->GetProperty("label");
                FB::variant answer = callback->Invoke("progress", FB::VariantList{50});
                Deliver(callback, "success", FB::VariantList{names.str(), label, answer});
            } catch (const std::exception& e) {
                Deliver(callback, "error", FB::VariantList{e.what()});
            }
        }).detach();
    }
};

class RoadPlugin : public FB::PluginCore {
public:
    bool HandleEvent(FB::PluginEvent*, FB::PluginEventSource*) override { return false; }
    FB::JSAPIPtr createJSAPI() override { return std::make_shared<RoadAPI>(); }
};

class RoadFactory : public FB::FactoryBase {
public:
    FB::PluginCorePtr createPlugin(const std::string&) override {
        return std::make_shared<RoadPlugin>();
    }
};

}  // namespace

FB::FactoryBasePtr getFactoryInstance() {
    static auto factory = std::make_shared<RoadFactory>();
    return factory;
}

std::string GetPluginName(const std::string&) { return "RoadPlugin"; }
std::string GetPluginDescription(const std::string&) { return "Road test plug-in"; }
