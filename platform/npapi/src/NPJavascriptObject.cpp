#include "NPJavascriptObject.h"

#include <limits>
#include <new>
#include <string>

#include "JSAPI.h"
#include "JSExceptions.h"
#include "NpapiBrowserHost.h"

namespace FB {
namespace Npapi {

namespace {

// Nothing the page or the plug-in throws may cross into the browser: it becomes the page's
// exception and the call fails.
template <class F>
bool Scripted(NPObject* npobj, F&& body) {
    NPJavascriptObject* self = NPJavascriptObject::from(npobj);
    if (!self) return false;
    try {
        return body(*self);
    } catch (const std::exception& e) {
        Browser().setexception(npobj, e.what());
        return false;
    } catch (...) {
        Browser().setexception(npobj, "Unknown error");
        return false;
    }
}

FB::JSAPIPtr LiveApi(const NPJavascriptObject& self) {
    if (!self.api) throw FB::object_invalidated();
    return self.api;
}

std::shared_ptr<NpapiBrowserHost> LiveHost(const NPJavascriptObject& self) {
    auto host = self.host.lock();
    if (!host || host->isShutDown()) throw FB::object_invalidated();
    return host;
}

FB::VariantList Arguments(NpapiBrowserHost& host, const NPVariant* args, uint32_t argCount) {
    if (argCount && !args) throw FB::invalid_arguments();
    FB::VariantList list;
    list.reserve(argCount);
    for (uint32_t i = 0; i < argCount; ++i) list.push_back(host.toVariant(args[i]));
    return list;
}

NPObject* Allocate(NPP, NPClass*) { return new (std::nothrow) NPJavascriptObject(); }

void Deallocate(NPObject* npobj) {
    NPJavascriptObject* self = NPJavascriptObject::from(npobj);
    if (!self) return;
    if (auto host = self->host.lock()) host->forget(self);
    delete self;
}

void Invalidate(NPObject* npobj) {
    if (NPJavascriptObject* self = NPJavascriptObject::from(npobj)) {
        FB::JSAPIPtr dying = std::move(self->api);
    }
}

// A question about a member is answered, never raised as an exception.
template <class F>
bool Asked(NPObject* npobj, F&& body) {
    NPJavascriptObject* self = NPJavascriptObject::from(npobj);
    try {
        return self && self->api && body(*self->api);
    } catch (...) {
        return false;
    }
}

bool HasMethod(NPObject* npobj, NPIdentifier name) {
    return Asked(npobj, [&](FB::JSAPI& api) { return api.HasMethod(IdentifierName(name)); });
}

bool Invoke(NPObject* npobj, NPIdentifier name, const NPVariant* args, uint32_t argCount,
            NPVariant* result) {
    return Scripted(npobj, [&](NPJavascriptObject& self) {
        if (!result) throw FB::invalid_arguments();
        std::string member = IdentifierName(name);
        auto host = LiveHost(self);
        FB::VariantList list = Arguments(*host, args, argCount);
        FB::variant value = LiveApi(self)->Invoke(member, list);
        *result = host->toNPVariant(value).release();
        return true;
    });
}

bool InvokeDefault(NPObject* npobj, const NPVariant* args, uint32_t argCount, NPVariant* result) {
    return Scripted(npobj, [&](NPJavascriptObject& self) {
        if (!result) throw FB::invalid_arguments();
        auto host = LiveHost(self);
        FB::VariantList list = Arguments(*host, args, argCount);
        FB::variant value = LiveApi(self)->Invoke("", list);
        *result = host->toNPVariant(value).release();
        return true;
    });
}

bool HasProperty(NPObject* npobj, NPIdentifier name) {
    return Asked(npobj, [&](FB::JSAPI& api) { return api.HasProperty(IdentifierName(name)); });
}

bool GetProperty(NPObject* npobj, NPIdentifier name, NPVariant* result) {
    return Scripted(npobj, [&](NPJavascriptObject& self) {
        if (!result) throw FB::invalid_arguments();
        std::string member = IdentifierName(name);
        auto host = LiveHost(self);
        FB::variant value = LiveApi(self)->GetProperty(member);
        *result = host->toNPVariant(value).release();
        return true;
    });
}

bool SetProperty(NPObject* npobj, NPIdentifier name, const NPVariant* value) {
    return Scripted(npobj, [&](NPJavascriptObject& self) {
        if (!value) throw FB::invalid_arguments();
        std::string member = IdentifierName(name);
        auto host = LiveHost(self);
        LiveApi(self)->SetProperty(member, host->toVariant(*value));
        return true;
    });
}

bool RemoveProperty(NPObject* npobj, NPIdentifier name) {
    return Scripted(npobj, [&](NPJavascriptObject& self) {
        LiveApi(self)->RemoveProperty(IdentifierName(name));
        return true;
    });
}

bool Enumerate(NPObject* npobj, NPIdentifier** value, uint32_t* count) {
    return Scripted(npobj, [&](NPJavascriptObject& self) {
        if (!value || !count) throw FB::invalid_arguments();
        std::vector<std::string> names = LiveApi(self)->getMemberNames();
        if (names.size() > std::numeric_limits<uint32_t>::max() / sizeof(NPIdentifier))
            throw std::bad_alloc();
        *value = nullptr;
        *count = 0;
        if (names.empty()) return true;
        // The browser frees the array with NPN_MemFree.
        auto* ids = static_cast<NPIdentifier*>(
            Browser().memalloc(static_cast<uint32_t>(names.size() * sizeof(NPIdentifier))));
        if (!ids) throw std::bad_alloc();
        for (size_t i = 0; i < names.size(); ++i) ids[i] = GetIdentifier(names[i]);
        *value = ids;
        *count = static_cast<uint32_t>(names.size());
        return true;
    });
}

bool Construct(NPObject* npobj, const NPVariant*, uint32_t, NPVariant*) {
    return Scripted(npobj, [](NPJavascriptObject&) -> bool {
        throw FB::script_error("This object is not a constructor");
    });
}

}  // namespace

NPClass NPJavascriptObject::Class = {
    NP_CLASS_STRUCT_VERSION,
    &Allocate,
    &Deallocate,
    &Invalidate,
    &HasMethod,
    &Invoke,
    &InvokeDefault,
    &HasProperty,
    &GetProperty,
    &SetProperty,
    &RemoveProperty,
    &Enumerate,
    &Construct,
};

NPJavascriptObject* NPJavascriptObject::create(const std::shared_ptr<NpapiBrowserHost>& host,
                                               const FB::JSAPIPtr& api) {
    NPObject* npobj = Browser().createobject(host->getNPP(), &Class);
    NPJavascriptObject* self = from(npobj);
    if (!self) {
        if (npobj) Browser().releaseobject(npobj);
        throw std::bad_alloc();
    }
    self->api = api;
    self->host = host;
    host->track(self);
    return self;
}

NPJavascriptObject* NPJavascriptObject::from(NPObject* npobj) {
    if (!npobj || npobj->_class != &Class) return nullptr;
    return static_cast<NPJavascriptObject*>(npobj);
}

}  // namespace Npapi
}  // namespace FB
