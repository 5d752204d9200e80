#include "WyrmBrowserHost.h"

#include "JSAPI.h"
#include "JSExceptions.h"
#include "PluginCore.h"
#include "WyrmColony.h"
#include "WyrmJSObject.h"
#include "WyrmJson.h"

namespace FB {
namespace FireWyrm {

WyrmBrowserHost::WyrmBrowserHost(const std::shared_ptr<WyrmColony>& colony, uint32_t spawnId)
    : m_colony(colony), m_funcs(colony->hostFuncs()), m_spawnId(spawnId) {}

namespace {
// A queued call keeps its host alive: the framework's calls refer to the host when they run.
struct HostCall {
    void (*func)(void*);
    void* userData;
    std::shared_ptr<const BrowserHost> host;
};

void RunHostCall(void* data) {
    std::unique_ptr<HostCall> call(static_cast<HostCall*>(data));
    try {
        call->func(call->userData);
    } catch (...) {
        // Nothing may unwind into the host's loop.
    }
}
}  // namespace

bool WyrmBrowserHost::ScheduleAsyncCall(void (*func)(void*), void* userData) const {
    m_funcs.doAsyncCall(&RunHostCall, new HostCall{func, userData, shared_from_this()});
    return true;
}

bool WyrmBrowserHost::isMainThread() const { return m_funcs.isMainThread() != 0; }

void WyrmBrowserHost::shutdown() {
    BrowserHost::shutdown();
    // The plug-in's objects refer back to this host; the page can reach none of them now.
    std::map<uint32_t, JSAPIPtr> objects;
    objects.swap(m_objects);
}

JSAPIPtr WyrmBrowserHost::localObject(uint32_t objId) const {
    if (objId == 0) {
        PluginCorePtr plugin = m_plugin.lock();
        if (plugin) return plugin->getRootJSAPI();
    } else {
        auto it = m_objects.find(objId);
        if (it != m_objects.end()) return it->second;
    }
    throw WyrmError(ErrorKind::kInvalidId, "No object " + std::to_string(objId) + " in spawn " +
                                               std::to_string(m_spawnId));
}

// Every reference sent gets an id of its own, released by its own RelObj, so that a release
// in flight never meets a second send of the same object.
uint32_t WyrmBrowserHost::exportObject(const JSAPIPtr& obj) {
    if (PluginCorePtr plugin = m_plugin.lock()) {
        if (obj == plugin->getRootJSAPI()) return 0;
    }
    uint32_t id = m_nextObjId++;
    m_objects[id] = obj;
    return id;
}

void WyrmBrowserHost::releaseLocalObject(uint32_t objId) {
    if (objId == 0) return;  // the root lives as long as the spawn
    if (!m_objects.erase(objId))
        throw WyrmError(ErrorKind::kInvalidId, "No object " + std::to_string(objId) + " in spawn " +
                                                   std::to_string(m_spawnId));
}

namespace {

bool IsScalar(const variant& v) {
    return v.empty() || v.is_null() || v.is_of_type<bool>() || v.is_of_type<std::string>() ||
           v.is_of_type<std::wstring>() || v.is_of_type<char>() || v.is_of_type<signed char>() ||
           v.is_of_type<unsigned char>() || v.is_of_type<short>() ||
           v.is_of_type<unsigned short>() || v.is_of_type<int>() || v.is_of_type<unsigned int>() ||
           v.is_of_type<long>() || v.is_of_type<unsigned long>() || v.is_of_type<long long>() ||
           v.is_of_type<unsigned long long>() || v.is_of_type<float>() || v.is_of_type<double>();
}

// Plain data inside a value sent by value: nothing inside may be an object or bytes.
void CheckPlain(const variant& v) {
    if (IsScalar(v)) return;
    if (v.is_of_type<VariantList>()) {
        for (const variant& item : v.cast<VariantList>()) CheckPlain(item);
        return;
    }
    if (v.is_of_type<VariantMap>()) {
        for (const auto& entry : v.cast<VariantMap>()) CheckPlain(entry.second);
        return;
    }
    throw WyrmError(ErrorKind::kInvalidValue,
                    "A value of type " + v.typeName() + " cannot travel inside a list or map");
}

variant Tagged(const char* type, variant data) {
    return VariantMap{{"$type", type}, {"data", std::move(data)}};
}

}  // namespace

variant WyrmBrowserHost::fromWire(variant&& value) {
    if (value.is_of_type<VariantList>())
        throw WyrmError(ErrorKind::kInvalidValue, "An array travels as {\"$type\":\"json\"}");
    if (!value.is_of_type<VariantMap>()) return std::move(value);
    VariantMap object = value.take<VariantMap>();
    auto type = object.find("$type");
    auto data = object.find("data");
    if (object.size() != 2 || type == object.end() || !type->second.is_of_type<std::string>() ||
        data == object.end())
        throw WyrmError(ErrorKind::kInvalidValue,
                        "An object value needs exactly \"$type\" and \"data\"");
    const std::string kind = type->second.cast<std::string>();
    if (kind == "json") return std::move(data->second);
    if (kind == "binary") {
        if (!data->second.is_of_type<std::string>())
            throw WyrmError(ErrorKind::kInvalidValue, "Binary data must be base64 text");
        return variant(Base64Decode(data->second.cast<std::string>()));
    }
    if (kind == "ref") {
        if (!data->second.is_of_type<VariantList>() || data->second.cast<VariantList>().size() != 2)
            throw WyrmError(ErrorKind::kInvalidValue, "A reference is [spawnId, objId]");
        const VariantList& ids = data->second.cast<VariantList>();
        uint32_t spawn = IdOf(ids[0], "spawnId");
        uint32_t obj = IdOf(ids[1], "objId");
        if (spawn != m_spawnId)
            throw WyrmError(ErrorKind::kInvalidId, "A reference to spawn " + std::to_string(spawn) +
                                                       " in spawn " + std::to_string(m_spawnId));
        auto self = std::static_pointer_cast<WyrmBrowserHost>(shared_from_this());
        return variant(std::make_shared<WyrmJSObject>(self, obj));
    }
    throw WyrmError(ErrorKind::kInvalidValue, "Unknown value type \"" + kind + "\"");
}

// Texts are shared with the value, not copied: the writer makes them valid UTF-8 as it goes.
variant WyrmBrowserHost::toWire(const variant& value) {
    if (IsScalar(value)) return value;
    if (value.is_of_type<VariantList>() || value.is_of_type<VariantMap>()) {
        CheckPlain(value);
        return Tagged("json", value);
    }
    if (value.is_of_type<std::vector<unsigned char>>())
        return Tagged("binary", Base64Encode(value.cast<std::vector<unsigned char>>()));
    JSAPIPtr obj;
    if (value.is_of_type<JSAPIPtr>()) obj = value.cast<JSAPIPtr>();
    if (value.is_of_type<JSObjectPtr>()) obj = value.cast<JSObjectPtr>();
    if (obj) return Tagged("ref", VariantList{m_spawnId, exportObject(obj)});
    if (value.is_of_type<JSAPIPtr>() || value.is_of_type<JSObjectPtr>()) return variant(nullptr);
    throw WyrmError(ErrorKind::kInvalidValue,
                    "A value of type " + value.typeName() + " cannot travel to the page");
}

variant WyrmBrowserHost::resultOf(variant&& answer) {
    if (answer.is_of_type<VariantList>()) {
        VariantList list = answer.take<VariantList>();
        if (list.size() == 2 && list[0].is_of_type<std::string>()) {
            const std::string status = list[0].cast<std::string>();
            if (status == "success") {
                try {
                    return fromWire(std::move(list[1]));
                } catch (const WyrmError& e) {
                    throw script_error(e.what());
                }
            }
            if (status == "error") {
                if (list[1].is_of_type<VariantMap>()) {
                    const VariantMap& detail = list[1].cast<VariantMap>();
                    auto message = detail.find("message");
                    if (message != detail.end() && message->second.is_of_type<std::string>())
                        throw script_error(message->second.cast<std::string>());
                }
                throw script_error("The page answered with an error");
            }
        }
    }
    throw script_error("Malformed answer from the page");
}

variant WyrmBrowserHost::callPage(const variant& command) {
    std::shared_ptr<WyrmColony> colony = m_colony.lock();
    if (!colony || isShutDown()) throw script_error("Shutting down");
    struct Wait {
        bool done = false;
        variant answer;
    };
    colony->checkNesting();
    auto wait = std::make_shared<Wait>();
    uint32_t id = colony->sendToPage(command, [wait](variant&& answer) {
        wait->done = true;
        wait->answer = std::move(answer);
    });
    if (!id) throw script_error("Shutting down");
    try {
        colony->runNested([&] { return wait->done || isShutDown(); });
    } catch (...) {
        colony->forgetCommand(id);
        throw;
    }
    if (!wait->done) {
        colony->forgetCommand(id);
        throw script_error("Shutting down");
    }
    return std::move(wait->answer);
}

void WyrmBrowserHost::callPage(const variant& command, const MainThreadReplyPtr& reply) {
    std::shared_ptr<WyrmColony> colony = m_colony.lock();
    if (!colony || isShutDown()) throw script_error("Shutting down");
    std::weak_ptr<WyrmBrowserHost> weakHost =
        std::static_pointer_cast<WyrmBrowserHost>(shared_from_this());
    uint32_t id = colony->sendToPage(command, [weakHost, reply](variant&& answer) {
        std::shared_ptr<WyrmBrowserHost> host = weakHost.lock();
        if (!host || host->isShutDown()) return;  // its worker has been released
        std::exception_ptr failure;
        try {
            reply->resolve(host->resultOf(std::move(answer)));
        } catch (...) {
            failure = std::current_exception();
        }
        // Outside the handler: the worker then holds the only reference to the exception.
        if (failure) reply->reject(std::move(failure));
    });
    if (!id) throw script_error("Shutting down");
}

void WyrmBrowserHost::callPageAsync(const variant& command,
                                    std::function<void(variant&&)> onAnswer) {
    std::shared_ptr<WyrmColony> colony = m_colony.lock();
    if (!colony || isShutDown()) return;
    colony->sendToPage(command, std::move(onAnswer));
}

void WyrmBrowserHost::releasePageObject(uint32_t objId) {
    std::weak_ptr<WyrmColony> weakColony = m_colony;
    uint32_t spawnId = m_spawnId;
    ScheduleOnMainThread(nullptr, [weakColony, spawnId, objId] {
        std::shared_ptr<WyrmColony> colony = weakColony.lock();
        if (!colony) return;
        colony->sendToPage(VariantList{"RelObj", spawnId, objId}, [](variant&&) {});
    });
}

}  // namespace FireWyrm
}  // namespace FB
