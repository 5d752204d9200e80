// A page object (a callback object, a page array) as the plug-in sees it.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "APITypes.h"
#include "JSAPI.h"

namespace FB {

class JSObject : public JSAPI {
public:
    explicit JSObject(const BrowserHostPtr& host) : m_host(host) {}

    // The browser host that owns the page of this object, or null once it is gone.
    BrowserHostPtr getHost() const { return m_host.lock(); }

    // Queues a call of the member on the browser's main thread and returns at once; the
    // page's function runs later, never on the caller's stack, and what it throws stays
    // there. Throws std::runtime_error "Cannot invoke asynchronously" when the host is gone.
    virtual void InvokeAsync(const std::string& methodName, const VariantList& args);

    // Reads a property without waiting for the browser: exactly one of the two functions is
    // called later, on the thread that receives the browser's answer. By default the read is
    // queued on the main thread.
    using ValueHandler = std::function<void(const variant&)>;
    using ErrorHandler = std::function<void(std::exception_ptr)>;
    virtual void GetPropertyAsync(const std::string& propertyName, ValueHandler onValue,
                                  ErrorHandler onError);

    // Reads every property of a page object into a map (property names as keys).
    static void GetObjectValues(const JSObjectPtr& src, VariantMap& dst);

private:
    BrowserHostWeakPtr m_host;
};

}  // namespace FB
