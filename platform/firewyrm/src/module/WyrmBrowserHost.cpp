#include "WyrmBrowserHost.h"

#include <cmath>
#include <limits>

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

variant NumberOf(const Json::Value& value) {
    if (value.isInt()) return variant(value.asInt());
    return variant(value.asDouble());
}

// Plain JSON data: objects become maps, arrays lists; nothing inside is a reference.
variant FromPlain(const Json::Value& value) {
    switch (value.type()) {
        case Json::nullValue:
            return variant(nullptr);
        case Json::booleanValue:
            return variant(value.asBool());
        case Json::intValue:
        case Json::uintValue:
        case Json::realValue:
            return NumberOf(value);
        case Json::stringValue:
            return variant(value.asString());
        case Json::arrayValue: {
            VariantList list;
            list.reserve(value.size());
            for (const Json::Value& item : value) list.push_back(FromPlain(item));
            return variant(list);
        }
        case Json::objectValue: {
            VariantMap map;
            for (auto it = value.begin(); it != value.end(); ++it) map[it.name()] = FromPlain(*it);
            return variant(map);
        }
    }
    return variant();
}

template <class T>
bool NumberToJson(const variant& v, Json::Value& out) {
    if (!v.is_of_type<T>()) return false;
    T n = v.cast<T>();
    if constexpr (std::is_floating_point_v<T>) {
        out = std::isfinite(n) ? Json::Value(static_cast<double>(n)) : Json::Value();
    } else if constexpr (std::is_signed_v<T>) {
        out = Json::Value(static_cast<Json::Int64>(n));
    } else {
        out = Json::Value(static_cast<Json::UInt64>(n));
    }
    return true;
}

bool ScalarToJson(const variant& v, Json::Value& out) {
    if (v.empty() || v.is_null()) {
        out = Json::Value();
        return true;
    }
    if (v.is_of_type<bool>()) {
        out = v.cast<bool>();
        return true;
    }
    if (v.is_of_type<std::string>()) {
        out = ValidUtf8(v.cast<std::string>());
        return true;
    }
    if (v.is_of_type<std::wstring>()) {
        out = wstring_to_utf8(v.cast<std::wstring>());
        return true;
    }
    return NumberToJson<char>(v, out) || NumberToJson<signed char>(v, out) ||
           NumberToJson<unsigned char>(v, out) || NumberToJson<short>(v, out) ||
           NumberToJson<unsigned short>(v, out) || NumberToJson<int>(v, out) ||
           NumberToJson<unsigned int>(v, out) || NumberToJson<long>(v, out) ||
           NumberToJson<unsigned long>(v, out) || NumberToJson<long long>(v, out) ||
           NumberToJson<unsigned long long>(v, out) || NumberToJson<float>(v, out) ||
           NumberToJson<double>(v, out);
}

Json::Value ToPlain(const variant& v) {
    Json::Value out;
    if (ScalarToJson(v, out)) return out;
    if (v.is_of_type<VariantList>()) {
        out = Json::Value(Json::arrayValue);
        for (const variant& item : v.cast<VariantList>()) out.append(ToPlain(item));
        return out;
    }
    if (v.is_of_type<VariantMap>()) {
        out = Json::Value(Json::objectValue);
        for (const auto& entry : v.cast<VariantMap>()) out[entry.first] = ToPlain(entry.second);
        return out;
    }
    throw WyrmError(ErrorKind::kInvalidValue,
                    "A value of type " + v.typeName() + " cannot travel inside a list or map");
}

Json::Value Tagged(const char* type, Json::Value data) {
    Json::Value out(Json::objectValue);
    out["$type"] = type;
    out["data"] = std::move(data);
    return out;
}

}  // namespace

variant WyrmBrowserHost::fromWire(const Json::Value& value) {
    if (value.isArray())
        throw WyrmError(ErrorKind::kInvalidValue, "An array travels as {\"$type\":\"json\"}");
    if (!value.isObject()) return FromPlain(value);
    if (value.size() != 2 || !value["$type"].isString() || !value.isMember("data"))
        throw WyrmError(ErrorKind::kInvalidValue,
                        "An object value needs exactly \"$type\" and \"data\"");
    const std::string type = value["$type"].asString();
    const Json::Value& data = value["data"];
    if (type == "json") return FromPlain(data);
    if (type == "binary") {
        if (!data.isString())
            throw WyrmError(ErrorKind::kInvalidValue, "Binary data must be base64 text");
        return variant(Base64Decode(data.asString()));
    }
    if (type == "ref") {
        if (!data.isArray() || data.size() != 2)
            throw WyrmError(ErrorKind::kInvalidValue, "A reference is [spawnId, objId]");
        uint32_t spawn = IdOf(data[0], "spawnId");
        uint32_t obj = IdOf(data[1], "objId");
        if (spawn != m_spawnId)
            throw WyrmError(ErrorKind::kInvalidId, "A reference to spawn " + std::to_string(spawn) +
                                                       " in spawn " + std::to_string(m_spawnId));
        auto self = std::static_pointer_cast<WyrmBrowserHost>(shared_from_this());
        return variant(std::make_shared<WyrmJSObject>(self, obj));
    }
    throw WyrmError(ErrorKind::kInvalidValue, "Unknown value type \"" + type + "\"");
}

Json::Value WyrmBrowserHost::toWire(const variant& value) {
    Json::Value out;
    if (ScalarToJson(value, out)) return out;
    if (value.is_of_type<VariantList>() || value.is_of_type<VariantMap>())
        return Tagged("json", ToPlain(value));
    if (value.is_of_type<std::vector<unsigned char>>())
        return Tagged("binary", Base64Encode(value.cast<std::vector<unsigned char>>()));
    JSAPIPtr obj;
    if (value.is_of_type<JSAPIPtr>()) obj = value.cast<JSAPIPtr>();
    if (value.is_of_type<JSObjectPtr>()) obj = value.cast<JSObjectPtr>();
    if (obj) {
        Json::Value ref(Json::arrayValue);
        ref.append(m_spawnId);
        ref.append(exportObject(obj));
        return Tagged("ref", ref);
    }
    if (value.is_of_type<JSAPIPtr>() || value.is_of_type<JSObjectPtr>()) return Json::Value();
    throw WyrmError(ErrorKind::kInvalidValue,
                    "A value of type " + value.typeName() + " cannot travel to the page");
}

variant WyrmBrowserHost::resultOf(const Json::Value& answer) {
    if (answer.isArray() && answer.size() == 2 && answer[0].isString()) {
        const std::string status = answer[0].asString();
        if (status == "success") {
            try {
                return fromWire(answer[1]);
            } catch (const WyrmError& e) {
                throw script_error(e.what());
            }
        }
        if (status == "error") {
            const Json::Value& detail = answer[1];
            if (detail.isObject() && detail["message"].isString())
                throw script_error(detail["message"].asString());
            throw script_error("The page answered with an error");
        }
    }
    throw script_error("Malformed answer from the page");
}

Json::Value WyrmBrowserHost::callPage(const Json::Value& command) {
    std::shared_ptr<WyrmColony> colony = m_colony.lock();
    if (!colony || isShutDown()) throw script_error("Shutting down");
    struct Wait {
        bool done = false;
        Json::Value answer;
    };
    colony->checkNesting();
    auto wait = std::make_shared<Wait>();
    uint32_t id = colony->sendToPage(command, [wait](const Json::Value& answer) {
        wait->done = true;
        wait->answer = answer;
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
    return wait->answer;
}

void WyrmBrowserHost::callPage(const Json::Value& command, const MainThreadReplyPtr& reply) {
    std::shared_ptr<WyrmColony> colony = m_colony.lock();
    if (!colony || isShutDown()) throw script_error("Shutting down");
    std::weak_ptr<WyrmBrowserHost> weakHost =
        std::static_pointer_cast<WyrmBrowserHost>(shared_from_this());
    uint32_t id = colony->sendToPage(command, [weakHost, reply](const Json::Value& answer) {
        std::shared_ptr<WyrmBrowserHost> host = weakHost.lock();
        if (!host || host->isShutDown()) return;  // its worker has been released
        std::exception_ptr failure;
        try {
            reply->resolve(host->resultOf(answer));
        } catch (...) {
            failure = std::current_exception();
        }
        // Outside the handler: the worker then holds the only reference to the exception.
        if (failure) reply->reject(std::move(failure));
    });
    if (!id) throw script_error("Shutting down");
}

void WyrmBrowserHost::callPageAsync(const Json::Value& command,
                                    std::function<void(const Json::Value&)> onAnswer) {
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
        Json::Value command(Json::arrayValue);
        command.append("RelObj");
        command.append(spawnId);
        command.append(objId);
        colony->sendToPage(command, [](const Json::Value&) {});
    });
}

}  // namespace FireWyrm
}  // namespace FB
