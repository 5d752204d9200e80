// A page object (callback object, page array) that the plug-in reaches through FireWyrm
// commands. A synchronous member called on the main thread waits there; from a worker the
// main thread sends the command and only the worker waits for the answer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "JSObject.h"

namespace FB {
namespace FireWyrm {

class WyrmBrowserHost;

class WyrmJSObject : public JSObject {
public:
    WyrmJSObject(const std::shared_ptr<WyrmBrowserHost>& host, uint32_t objId);
    ~WyrmJSObject() override;

    uint32_t objId() const { return m_objId; }

    using JSObject::getMemberNames;
    void getMemberNames(std::vector<std::string>& nameVector) const override;
    size_t getMemberCount() const override;
    bool HasMethod(const std::string& methodName) const override;
    bool HasProperty(const std::string& propertyName) const override;
    variant GetProperty(const std::string& propertyName) override;
    void SetProperty(const std::string& propertyName, const variant& value) override;
    void RemoveProperty(const std::string& propertyName) override;
    variant Invoke(const std::string& methodName, const VariantList& args) override;

    void InvokeAsync(const std::string& methodName, const VariantList& args) override;
    void GetPropertyAsync(const std::string& propertyName, ValueHandler onValue,
                          ErrorHandler onError) override;

private:
    using CommandBuilder = std::function<variant(WyrmBrowserHost&)>;
    // Builds and sends on the main thread; the answer's value. What build uses it owns: a
    // worker may be released (by a shutdown) before the main thread gets to it.
    variant call(CommandBuilder build) const;
    VariantList command(const char* name) const;

    std::weak_ptr<WyrmBrowserHost> m_wyrmHost;
    uint32_t m_objId;
};

}  // namespace FireWyrm
}  // namespace FB
