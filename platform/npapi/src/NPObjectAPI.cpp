#include "NPObjectAPI.h"

#include <limits>

#include "JSExceptions.h"
#include "NpapiBrowserHost.h"

namespace FB {
namespace Npapi {

NPObjectAPI::NPObjectAPI(NPObject* obj, const std::shared_ptr<NpapiBrowserHost>& host)
    : FB::JSObject(host), m_obj(obj), m_browser(host) {}

NPObjectAPI::~NPObjectAPI() {
    if (auto host = m_browser.lock()) host->forget(this);
}

template <class R>
R NPObjectAPI::onMainThread(const std::function<R(NpapiBrowserHost&, NPObject*)>& call) const {
    std::shared_ptr<NpapiBrowserHost> host = m_browser.lock();
    if (!host) throw FB::object_invalidated();
    std::function<R()> run = [&]() -> R {
        if (!m_obj) throw FB::object_invalidated();
        return call(*host, m_obj);
    };
    if (host->isMainThread()) return run();
    return host->CallOnMainThread<R>(run);
}

void NPObjectAPI::getMemberNames(std::vector<std::string>& nameVector) const {
    auto names = onMainThread<std::vector<std::string>>([](NpapiBrowserHost& host, NPObject* obj) {
        NPIdentifier* ids = nullptr;
        uint32_t count = 0;
        if (!Browser().enumerate(host.getNPP(), obj, &ids, &count))
            throw FB::script_error("Could not list the members of the page object");
        NpMemory owner(ids);
        std::vector<std::string> result;
        if (!ids) return result;
        result.reserve(count);
        for (uint32_t i = 0; i < count; ++i) result.push_back(IdentifierName(ids[i]));
        return result;
    });
    nameVector.insert(nameVector.end(), names.begin(), names.end());
}

size_t NPObjectAPI::getMemberCount() const { return getMemberNames().size(); }

bool NPObjectAPI::HasMethod(const std::string& methodName) const {
    return onMainThread<bool>([&](NpapiBrowserHost& host, NPObject* obj) {
        return Browser().hasmethod(host.getNPP(), obj, GetIdentifier(methodName));
    });
}

bool NPObjectAPI::HasProperty(const std::string& propertyName) const {
    return onMainThread<bool>([&](NpapiBrowserHost& host, NPObject* obj) {
        return Browser().hasproperty(host.getNPP(), obj, GetIdentifier(propertyName));
    });
}

FB::variant NPObjectAPI::GetProperty(const std::string& propertyName) {
    return onMainThread<FB::variant>([&](NpapiBrowserHost& host, NPObject* obj) {
        NpVariant result;
        if (!Browser().getproperty(host.getNPP(), obj, GetIdentifier(propertyName), result.out()))
            throw FB::script_error("Could not read property " + propertyName);
        return host.toVariant(result.get());
    });
}

void NPObjectAPI::SetProperty(const std::string& propertyName, const FB::variant& value) {
    onMainThread<bool>([&](NpapiBrowserHost& host, NPObject* obj) {
        NpVariant npValue = host.toNPVariant(value);
        if (!Browser().setproperty(host.getNPP(), obj, GetIdentifier(propertyName), &npValue.get()))
            throw FB::script_error("Could not set property " + propertyName);
        return true;
    });
}

void NPObjectAPI::RemoveProperty(const std::string& propertyName) {
    onMainThread<bool>([&](NpapiBrowserHost& host, NPObject* obj) {
        if (!Browser().removeproperty(host.getNPP(), obj, GetIdentifier(propertyName)))
            throw FB::script_error("Could not remove property " + propertyName);
        return true;
    });
}

FB::variant NPObjectAPI::Invoke(const std::string& methodName, const FB::VariantList& args) {
    return onMainThread<FB::variant>([&](NpapiBrowserHost& host, NPObject* obj) {
        if (args.size() > std::numeric_limits<uint32_t>::max()) throw FB::invalid_arguments();
        std::vector<NpVariant> owned;
        owned.reserve(args.size());
        for (const FB::variant& arg : args) owned.push_back(host.toNPVariant(arg));
        std::vector<NPVariant> npArgs;
        npArgs.reserve(owned.size());
        for (const NpVariant& arg : owned) npArgs.push_back(arg.get());
        auto count = static_cast<uint32_t>(npArgs.size());
        NpVariant result;
        bool ok =
            methodName.empty()
                ? Browser().invokeDefault(host.getNPP(), obj, npArgs.data(), count, result.out())
                : Browser().invoke(host.getNPP(), obj, GetIdentifier(methodName), npArgs.data(),
                                   count, result.out());
        if (!ok) throw FB::script_error("Error calling method " + methodName);
        return host.toVariant(result.get());
    });
}

}  // namespace Npapi
}  // namespace FB

void FB::Npapi::NPObjectAPI::GetPropertyAsync(const std::string& propertyName, ValueHandler onValue,
                                              ErrorHandler onError) {
    FB::variant value;
    try {
        value = GetProperty(propertyName);
    } catch (...) {
        onError(std::current_exception());
        return;
    }
    onValue(value);
}
