/*
 * Keeps an object's script-visible members in tables by name and runs them on request.
 * Registration puts a functor into the method or the property table and the name into m_order,
 * which holds every name once, in the order of first registration. Invoke, GetProperty and
 * SetProperty look the functor up under m_mutex, then call the copy. Attributes live in a table of
 * their own and do not show up as members.
 */
#include "JSAPIAuto.h"

#include <algorithm>

namespace FB {

JSAPIAuto::JSAPIAuto(const std::string& description) : m_description(description) {
    // These members exist from construction on; registering one of the names again later replaces
    // the functor behind it.
    registerMethod("toString", make_method(this, &JSAPIAuto::ToString));
    registerMethod("getAttribute", make_method(this, &JSAPIAuto::getAttribute));
    registerMethod("setAttribute", make_method(this, &JSAPIAuto::setAttribute));
    registerProperty("value", make_property(this, &JSAPIAuto::ToString));
    registerProperty("valid", make_property(this, &JSAPIAuto::get_valid));
}

JSAPIAuto::~JSAPIAuto() = default;

// Touches m_order without locking, so the caller must hold m_mutex. A name that is registered
// again keeps its old place.
void JSAPIAuto::remember(const std::string& name) {
    if (std::find(m_order.begin(), m_order.end(), name) == m_order.end()) m_order.push_back(name);
}

void JSAPIAuto::registerMethod(const std::string& name, CallMethodFunctor func) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // A name is a method or a property, not both: the later registration wins. The erase leaves
    // m_order alone, because the name stays a member.
    m_properties.erase(name);
    m_methods[name] = std::move(func);
    remember(name);
}

void JSAPIAuto::registerProperty(const std::string& name, PropertyFunctors propFuncs) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_methods.erase(name);
    m_properties[name] = std::move(propFuncs);
    remember(name);
}

void JSAPIAuto::unregisterMethod(const std::string& name) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // The count returned by erase guards the order list: a name that is unknown, or is now a
    // property, keeps its entry. When something was erased, find cannot miss, since registration
    // remembered the name.
    if (m_methods.erase(name)) m_order.erase(std::find(m_order.begin(), m_order.end(), name));
}

void JSAPIAuto::unregisterProperty(const std::string& name) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_properties.erase(name)) m_order.erase(std::find(m_order.begin(), m_order.end(), name));
}

void JSAPIAuto::getMemberNames(std::vector<std::string>& nameVector) const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Appends, so names already in the caller's vector stay in front.
    nameVector.insert(nameVector.end(), m_order.begin(), m_order.end());
}

size_t JSAPIAuto::getMemberCount() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_order.size();
}

bool JSAPIAuto::HasMethod(const std::string& methodName) const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // An invalidated object denies having members, although getMemberNames still lists them.
    return isValid() && m_methods.count(methodName) != 0;
}

bool JSAPIAuto::HasProperty(const std::string& propertyName) const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return isValid() && m_properties.count(propertyName) != 0;
}

// The functors are copied out of the table so that a member runs without the table's lock.
variant JSAPIAuto::GetProperty(const std::string& propertyName) {
    GetPropFunctor get;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        // Validity is tested before the name, so an invalidated object reports object_invalidated
        // even for a name it does not know.
        if (!isValid()) throw object_invalidated();
        auto it = m_properties.find(propertyName);
        if (it == m_properties.end()) throw invalid_member(propertyName);
        get = it->second.get;
    }
    return get();
}

void JSAPIAuto::SetProperty(const std::string& propertyName, const variant& value) {
    SetPropFunctor set;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (!isValid()) throw object_invalidated();
        auto it = m_properties.find(propertyName);
        if (it == m_properties.end()) throw invalid_member(propertyName);
        set = it->second.set;
    }
    set(value);
}

void JSAPIAuto::RemoveProperty(const std::string& propertyName) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!isValid()) throw object_invalidated();
    // Registered members cannot be removed this way; a valid object throws for unknown names too.
    throw script_error("Cannot remove member " + propertyName);
}

variant JSAPIAuto::Invoke(const std::string& methodName, const VariantList& args) {
    CallMethodFunctor call;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (!isValid()) throw object_invalidated();
        auto it = m_methods.find(methodName);
        if (it == m_methods.end()) throw invalid_member(methodName);
        call = it->second;
    }
    return call(args);
}

variant JSAPIAuto::getAttribute(const std::string& name) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto it = m_attributes.find(name);
    // An attribute that was not set reads as an empty variant instead of throwing.
    return it == m_attributes.end() ? variant() : it->second;
}

void JSAPIAuto::setAttribute(const std::string& name, const variant& value) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_attributes[name] = value;
}

}  // namespace FB
