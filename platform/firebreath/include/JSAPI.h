// A scriptable object: what a page sees of a plug-in object, or what the plug-in sees of a
// page object.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "APITypes.h"
#include "JSExceptions.h"
#include "variant.h"

namespace FB {

class JSAPI : public std::enable_shared_from_this<JSAPI> {
public:
    JSAPI() = default;
    JSAPI(const JSAPI&) = delete;
    JSAPI& operator=(const JSAPI&) = delete;
    virtual ~JSAPI() = default;

    virtual void getMemberNames(std::vector<std::string>& nameVector) const = 0;
    std::vector<std::string> getMemberNames() const {
        std::vector<std::string> names;
        getMemberNames(names);
        return names;
    }
    virtual size_t getMemberCount() const = 0;

    virtual bool HasMethod(const std::string& methodName) const = 0;
    virtual bool HasProperty(const std::string& propertyName) const = 0;

    virtual variant GetProperty(const std::string& propertyName) = 0;
    virtual void SetProperty(const std::string& propertyName, const variant& value) = 0;
    virtual void RemoveProperty(const std::string& propertyName) = 0;

    // Calls a member; an empty name calls the object itself.
    virtual variant Invoke(const std::string& methodName, const VariantList& args) = 0;

    // After invalidation every member fails; the roads invalidate objects whose page is gone.
    virtual void invalidate() { m_valid = false; }
    bool isValid() const { return m_valid; }

private:
    bool m_valid = true;
};

}  // namespace FB
