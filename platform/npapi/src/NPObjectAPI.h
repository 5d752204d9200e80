// A page object (a parameter object, a callback object, a page array) as the framework sees
// it: every call reaches the browser on its main thread; a worker's call waits for it.
#pragma once

#include <npruntime.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "JSObject.h"

namespace FB {
namespace Npapi {

class NpapiBrowserHost;

class NPObjectAPI : public FB::JSObject {
public:
    // Takes over one reference to obj. Made by NpapiBrowserHost::wrap on the main thread.
    NPObjectAPI(NPObject* obj, const std::shared_ptr<NpapiBrowserHost>& host);
    NPObjectAPI(const NPObjectAPI&) = delete;
    NPObjectAPI& operator=(const NPObjectAPI&) = delete;
    // May run on a worker; the reference is then given back on the main thread.
    ~NPObjectAPI() override;

    // Main thread; null once the instance is gone.
    NPObject* getNPObject() const { return m_obj; }

    using FB::JSAPI::getMemberNames;
    void getMemberNames(std::vector<std::string>& nameVector) const override;
    size_t getMemberCount() const override;
    bool HasMethod(const std::string& methodName) const override;
    bool HasProperty(const std::string& propertyName) const override;
    FB::variant GetProperty(const std::string& propertyName) override;
    void SetProperty(const std::string& propertyName, const FB::variant& value) override;
    void RemoveProperty(const std::string& propertyName) override;
    FB::variant Invoke(const std::string& methodName, const FB::VariantList& args) override;
    // The browser answers at once here: the value is read (on the main thread, the caller
    // waiting) and handed over before this returns.
    void GetPropertyAsync(const std::string& propertyName, ValueHandler onValue,
                          ErrorHandler onError) override;

private:
    friend class NpapiBrowserHost;
    template <class R>
    R onMainThread(const std::function<R(NpapiBrowserHost&, NPObject*)>& call) const;

    NPObject* m_obj;  // written only on the main thread, under the host's lock
    std::weak_ptr<NpapiBrowserHost> m_browser;
};

}  // namespace Npapi
}  // namespace FB
