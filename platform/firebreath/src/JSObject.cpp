/*
 * Moves calls on a script object to the browser's main thread. The queued functions hold a shared
 * pointer to the object, so it outlives the wait. Both asynchronous methods throw at once when
 * there is no host, while GetObjectValues reads directly on the calling thread.
 */
#include "JSObject.h"

#include <stdexcept>

#include "BrowserHost.h"

namespace FB {

void JSObject::InvokeAsync(const std::string& methodName, const VariantList& args) {
    BrowserHostPtr host = getHost();
    if (!host) throw std::runtime_error("Cannot invoke asynchronously");
    auto self = std::static_pointer_cast<JSObject>(shared_from_this());
    host->ScheduleOnMainThread(self, [self, methodName, args] {
        try {
            self->Invoke(methodName, args);
        } catch (...) {
            // What the page's function throws belongs to the page.
        }
    });
}

void JSObject::GetPropertyAsync(const std::string& propertyName, ValueHandler onValue,
                                ErrorHandler onError) {
    BrowserHostPtr host = getHost();
    if (!host) throw std::runtime_error("Browser not available");
    auto self = std::static_pointer_cast<JSObject>(shared_from_this());
    bool queued = host->ScheduleOnMainThread(self, [self, propertyName, onValue, onError] {
        variant value;
        try {
            value = self->GetProperty(propertyName);
        } catch (...) {
            onError(std::current_exception());
            return;
        }
        // Outside the try block, so that an exception from onValue is not reported through onError
        // as a failed read.
        onValue(value);
    });
    // When nothing was queued, onError runs right here, on the caller's thread, before this method
    // returns.
    if (!queued) onError(std::make_exception_ptr(std::runtime_error("Browser not available")));
}

void JSObject::GetObjectValues(const JSObjectPtr& src, VariantMap& dst) {
    // Overwrites equal names in dst and keeps its other entries; src must not be null.
    for (const std::string& name : src->getMemberNames()) dst[name] = src->GetProperty(name);
}

}  // namespace FB
