#include "NpapiBrowserHost.h"

#include <cstring>
#include <limits>
#include <map>
#include <type_traits>

#include "JSExceptions.h"
#include "NPJavascriptObject.h"
#include "NPObjectAPI.h"

namespace FB {
namespace Npapi {

namespace {

// What the browser runs for us carries only a number: a call that runs after its instance is
// gone finds nothing, and one that the browser drops costs nothing.
std::mutex g_hostsMutex;
std::map<uintptr_t, std::weak_ptr<NpapiBrowserHost>> g_hosts;
uintptr_t g_nextId = 1;

template <class T>
bool IsInt32(T value) {
    if constexpr (std::is_signed_v<T>)
        return value >= std::numeric_limits<int32_t>::min() &&
               value <= std::numeric_limits<int32_t>::max();
    else
        return value <=
               static_cast<std::make_unsigned_t<int32_t>>(std::numeric_limits<int32_t>::max());
}

template <class T>
bool NumberToNPVariant(const FB::variant& value, NpVariant& out) {
    if (!value.is_of_type<T>()) return false;
    T n = value.cast<T>();
    if constexpr (std::is_floating_point_v<T>)
        out = NpVariant::Double(static_cast<double>(n));
    else if (IsInt32(n))
        out = NpVariant::Int32(static_cast<int32_t>(n));
    else
        out = NpVariant::Double(static_cast<double>(n));
    return true;
}

}  // namespace

std::shared_ptr<NpapiBrowserHost> NpapiBrowserHost::create(NPP npp) {
    std::shared_ptr<NpapiBrowserHost> host(new NpapiBrowserHost(npp));
    std::lock_guard<std::mutex> lock(g_hostsMutex);
    host->m_id = g_nextId++;
    g_hosts[host->m_id] = host;
    return host;
}

NpapiBrowserHost::NpapiBrowserHost(NPP npp)
    : m_npp(npp), m_mainThread(std::this_thread::get_id()) {}

NpapiBrowserHost::~NpapiBrowserHost() {
    std::lock_guard<std::mutex> lock(g_hostsMutex);
    g_hosts.erase(m_id);
}

bool NpapiBrowserHost::isMainThread() const { return std::this_thread::get_id() == m_mainThread; }

bool NpapiBrowserHost::ScheduleAsyncCall(void (*func)(void*), void* userData) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closed) return false;
    m_calls.emplace_back(func, userData);
    post();
    return true;
}

// The instance handle is valid only until shutdown, which takes the same lock; one posted
// call per queued item, so a call the browser loses never stalls the rest.
void NpapiBrowserHost::post() const {
    Browser().pluginthreadasynccall(m_npp, &NpapiBrowserHost::runPosted,
                                    reinterpret_cast<void*>(m_id));
}

void NpapiBrowserHost::runPosted(void* id) {
    std::shared_ptr<NpapiBrowserHost> host;
    {
        std::lock_guard<std::mutex> lock(g_hostsMutex);
        auto it = g_hosts.find(reinterpret_cast<uintptr_t>(id));
        if (it != g_hosts.end()) host = it->second.lock();
    }
    if (host) host->pump();
}

void NpapiBrowserHost::pump() {
    std::deque<std::pair<void (*)(void*), void*>> calls;
    std::vector<NPObject*> releases;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_closed) return;
        calls.swap(m_calls);
        releases.swap(m_releases);
    }
    for (NPObject* obj : releases) Browser().releaseobject(obj);
    for (auto& call : calls) call.first(call.second);
}

void NpapiBrowserHost::invalidateScriptables() {
    // One at a time: letting go of a framework object may free other plug-in objects.
    for (;;) {
        FB::JSAPIPtr dying;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_scriptables.empty()) return;
            NPJavascriptObject* obj = *m_scriptables.begin();
            m_scriptables.erase(m_scriptables.begin());
            dying = std::move(obj->api);
        }
    }
}

void NpapiBrowserHost::shutdown() {
    invalidateScriptables();
    FB::BrowserHost::shutdown();
    std::deque<std::pair<void (*)(void*), void*>> calls;
    std::vector<NPObject*> releases;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
        calls.swap(m_calls);
        releases.swap(m_releases);
        for (NPObjectAPI* obj : m_objects) {
            if (obj->m_obj) releases.push_back(obj->m_obj);
            obj->m_obj = nullptr;
        }
        m_objects.clear();
    }
    {
        std::lock_guard<std::mutex> lock(g_hostsMutex);
        g_hosts.erase(m_id);
    }
    for (NPObject* obj : releases) Browser().releaseobject(obj);
    for (auto& call : calls) call.first(call.second);
    invalidateScriptables();
}

std::shared_ptr<NPObjectAPI> NpapiBrowserHost::wrap(NPObject* obj) {
    auto self = std::static_pointer_cast<NpapiBrowserHost>(shared_from_this());
    std::shared_ptr<NPObjectAPI> api;
    try {
        api = std::make_shared<NPObjectAPI>(obj, self);
    } catch (...) {
        Browser().releaseobject(obj);
        throw;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closed) {
        api->m_obj = nullptr;
        Browser().releaseobject(obj);
    } else {
        m_objects.insert(api.get());
    }
    return api;
}

void NpapiBrowserHost::forget(NPObjectAPI* obj) {
    NPObject* release = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_objects.erase(obj) || !obj->m_obj) return;
        if (isMainThread()) {
            release = obj->m_obj;
        } else {
            // Browser objects are the main thread's; a worker leaves the reference there.
            m_releases.push_back(obj->m_obj);
            post();
        }
        obj->m_obj = nullptr;
    }
    if (release) Browser().releaseobject(release);
}

void NpapiBrowserHost::track(NPJavascriptObject* obj) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closed) {
        obj->api.reset();
        return;
    }
    m_scriptables.insert(obj);
}

void NpapiBrowserHost::forget(NPJavascriptObject* obj) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_scriptables.erase(obj);
}

FB::variant NpapiBrowserHost::toVariant(const NPVariant& value) {
    // Read as a number: a browser's bad type tag must not be loaded as an enumerator.
    std::underlying_type_t<NPVariantType> type;
    std::memcpy(&type, &value.type, sizeof type);
    switch (type) {
        case NPVariantType_Void:
            return FB::variant();
        case NPVariantType_Null:
            return FB::variant(nullptr);
        case NPVariantType_Bool: {
            unsigned char flag;
            std::memcpy(&flag, &value.value.boolValue, sizeof flag);
            return FB::variant(flag != 0);
        }
        case NPVariantType_Int32:
            return FB::variant(static_cast<int>(value.value.intValue));
        case NPVariantType_Double:
            return FB::variant(value.value.doubleValue);
        case NPVariantType_String: {
            const NPString& s = value.value.stringValue;
            if (!s.UTF8Characters) {
                if (s.UTF8Length) throw FB::invalid_arguments();
                return FB::variant(std::string());
            }
            return FB::variant(std::string(s.UTF8Characters, s.UTF8Length));
        }
        case NPVariantType_Object: {
            NPObject* obj = value.value.objectValue;
            if (!obj) return FB::variant(nullptr);
            if (NPJavascriptObject* own = NPJavascriptObject::from(obj)) {
                if (!own->api) return FB::variant(nullptr);
                return FB::variant(own->api);
            }
            return FB::variant(
                std::static_pointer_cast<FB::JSObject>(wrap(Browser().retainobject(obj))));
        }
        default:
            throw FB::invalid_arguments();
    }
}

NPObject* NpapiBrowserHost::toNPObject(const FB::JSAPIPtr& api) {
    if (!api) return nullptr;
    if (auto page = std::dynamic_pointer_cast<NPObjectAPI>(api)) {
        NPObject* obj = page->getNPObject();
        return obj ? Browser().retainobject(obj) : nullptr;
    }
    auto self = std::static_pointer_cast<NpapiBrowserHost>(shared_from_this());
    return NPJavascriptObject::create(self, api);
}

// A new page object or array, made by the page's own constructors.
NpVariant NpapiBrowserHost::makeScriptObject(const char* constructor) {
    NpObjectRef window;
    if (Browser().getvalue(m_npp, NPNVWindowNPObject, window.out()) != NPERR_NO_ERROR ||
        !window.get())
        throw FB::script_error("The page's window is not available");
    NpVariant made;
    if (!Browser().invoke(m_npp, window.get(), GetIdentifier(constructor), nullptr, 0,
                          made.out()) ||
        !NPVARIANT_IS_OBJECT(made.get()) || !made.get().value.objectValue)
        throw FB::script_error(std::string("Could not create a page ") + constructor);
    return made;
}

NpVariant NpapiBrowserHost::toNPVariant(const FB::variant& value) {
    NpVariant out;
    if (value.empty()) return out;
    if (value.is_null()) return NpVariant::Null();
    if (value.is_of_type<bool>()) return NpVariant::Bool(value.cast<bool>());
    if (NumberToNPVariant<int>(value, out) || NumberToNPVariant<double>(value, out) ||
        NumberToNPVariant<long>(value, out) || NumberToNPVariant<unsigned int>(value, out) ||
        NumberToNPVariant<unsigned long>(value, out) || NumberToNPVariant<short>(value, out) ||
        NumberToNPVariant<unsigned short>(value, out) || NumberToNPVariant<char>(value, out) ||
        NumberToNPVariant<signed char>(value, out) ||
        NumberToNPVariant<unsigned char>(value, out) || NumberToNPVariant<long long>(value, out) ||
        NumberToNPVariant<unsigned long long>(value, out) || NumberToNPVariant<float>(value, out))
        return out;
    if (value.is_of_type<std::string>()) return NpVariant::String(value.cast<std::string>());
    if (value.is_of_type<std::wstring>())
        return NpVariant::String(FB::wstring_to_utf8(value.cast<std::wstring>()));
    if (value.is_of_type<FB::JSObjectPtr>())
        return NpVariant::Object(toNPObject(value.cast<FB::JSObjectPtr>()));
    if (value.is_of_type<FB::JSAPIPtr>())
        return NpVariant::Object(toNPObject(value.cast<FB::JSAPIPtr>()));
    if (value.is_of_type<FB::VariantMap>()) {
        NpVariant obj = makeScriptObject("Object");
        for (const auto& entry : value.cast<FB::VariantMap>()) {
            NpVariant item = toNPVariant(entry.second);
            if (!Browser().setproperty(m_npp, obj.get().value.objectValue,
                                       GetIdentifier(entry.first), &item.get()))
                throw FB::script_error("Could not set property " + entry.first);
        }
        return obj;
    }
    if (value.is_of_type<FB::VariantList>()) {
        const auto& list = value.cast<FB::VariantList>();
        if (list.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
            throw FB::script_error("List too long for the browser");
        NpVariant array = makeScriptObject("Array");
        for (size_t i = 0; i < list.size(); ++i) {
            NpVariant item = toNPVariant(list[i]);
            if (!Browser().setproperty(m_npp, array.get().value.objectValue,
                                       Browser().getintidentifier(static_cast<int32_t>(i)),
                                       &item.get()))
                throw FB::script_error("Could not set element " + std::to_string(i));
        }
        return array;
    }
    throw FB::script_error("Cannot pass a value of type " + value.typeName() + " to the page");
}

}  // namespace Npapi
}  // namespace FB
