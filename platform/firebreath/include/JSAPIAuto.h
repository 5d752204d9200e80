// A scriptable plug-in object with a member table filled by registration.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "JSAPI.h"
#include "MethodConverter.h"

namespace FB {

class JSAPIAuto : public JSAPI {
public:
    explicit JSAPIAuto(const std::string& description = "<JSAPI-Auto Javascript Object>");
    ~JSAPIAuto() override;

    void registerMethod(const std::string& name, CallMethodFunctor func);
    void registerProperty(const std::string& name, PropertyFunctors propFuncs);
    void unregisterMethod(const std::string& name);
    void unregisterProperty(const std::string& name);

    using JSAPI::getMemberNames;
    void getMemberNames(std::vector<std::string>& nameVector) const override;
    size_t getMemberCount() const override;
    bool HasMethod(const std::string& methodName) const override;
    bool HasProperty(const std::string& propertyName) const override;
    variant GetProperty(const std::string& propertyName) override;
    void SetProperty(const std::string& propertyName, const variant& value) override;
    void RemoveProperty(const std::string& propertyName) override;
    variant Invoke(const std::string& methodName, const VariantList& args) override;

    // Built-in members.
    virtual std::string ToString() const { return m_description; }
    virtual bool get_valid() const { return isValid(); }
    virtual variant getAttribute(const std::string& name);
    virtual void setAttribute(const std::string& name, const variant& value);

private:
    void remember(const std::string& name);

    mutable std::recursive_mutex m_mutex;
    std::string m_description;
    std::map<std::string, CallMethodFunctor> m_methods;
    std::map<std::string, PropertyFunctors> m_properties;
    std::vector<std::string> m_order;  // member names in registration order
    VariantMap m_attributes;
};

}  // namespace FB
