#include "NpapiBrowser.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <new>

#include "JSExceptions.h"

namespace FB {
namespace Npapi {

namespace {

NPNetscapeFuncs g_browser{};

template <class T>
bool Offers(const NPNetscapeFuncs& funcs, T NPNetscapeFuncs::*member) {
    return funcs.*member != nullptr;
}

// Decimal text of a non-negative int32 without leading zeros.
bool IsIndex(const std::string& name, int32_t& index) {
    if (name.empty() || name.size() > 10 || (name.size() > 1 && name[0] == '0')) return false;
    long long value = 0;
    for (char c : name) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value > std::numeric_limits<int32_t>::max()) return false;
    index = static_cast<int32_t>(value);
    return true;
}

}  // namespace

NPError SetBrowserFuncs(const NPNetscapeFuncs* funcs) {
    if (!funcs) return NPERR_INVALID_FUNCTABLE_ERROR;
    if ((funcs->version >> 8) > NP_VERSION_MAJOR) return NPERR_INCOMPATIBLE_VERSION_ERROR;
    // Asynchronous calls onto the main thread are the newest function this module needs.
    if (funcs->size < offsetof(NPNetscapeFuncs, pluginthreadasynccall) + sizeof(void*))
        return NPERR_INCOMPATIBLE_VERSION_ERROR;
    NPNetscapeFuncs copy{};
    std::memcpy(&copy, funcs, std::min<size_t>(funcs->size, sizeof copy));
    using F = NPNetscapeFuncs;
    bool complete = Offers(copy, &F::memalloc) && Offers(copy, &F::memfree) &&
                    Offers(copy, &F::getvalue) && Offers(copy, &F::getstringidentifier) &&
                    Offers(copy, &F::getintidentifier) && Offers(copy, &F::identifierisstring) &&
                    Offers(copy, &F::utf8fromidentifier) && Offers(copy, &F::intfromidentifier) &&
                    Offers(copy, &F::createobject) && Offers(copy, &F::retainobject) &&
                    Offers(copy, &F::releaseobject) && Offers(copy, &F::invoke) &&
                    Offers(copy, &F::invokeDefault) && Offers(copy, &F::getproperty) &&
                    Offers(copy, &F::setproperty) && Offers(copy, &F::removeproperty) &&
                    Offers(copy, &F::hasproperty) && Offers(copy, &F::hasmethod) &&
                    Offers(copy, &F::releasevariantvalue) && Offers(copy, &F::setexception) &&
                    Offers(copy, &F::enumerate) && Offers(copy, &F::pluginthreadasynccall);
    if (!complete) return NPERR_INVALID_FUNCTABLE_ERROR;
    g_browser = copy;
    return NPERR_NO_ERROR;
}

const NPNetscapeFuncs& Browser() { return g_browser; }

NpMemory::~NpMemory() {
    if (m_p) Browser().memfree(m_p);
}

NpObjectRef::~NpObjectRef() {
    if (m_obj) Browser().releaseobject(m_obj);
}

NPObject** NpObjectRef::out() {
    if (m_obj) Browser().releaseobject(m_obj);
    m_obj = nullptr;
    return &m_obj;
}

NPObject* NpObjectRef::release() {
    NPObject* obj = m_obj;
    m_obj = nullptr;
    return obj;
}

NpVariant& NpVariant::operator=(NpVariant&& other) noexcept {
    if (this != &other) {
        reset();
        m_v = other.m_v;
        VOID_TO_NPVARIANT(other.m_v);
    }
    return *this;
}

NpVariant NpVariant::String(const std::string& text) {
    if (text.size() >= std::numeric_limits<uint32_t>::max())
        throw FB::script_error("Text too long for the browser");
    NpVariant v;
    // The browser frees the text with NPN_MemFree, so it must come from NPN_MemAlloc.
    auto* chars = static_cast<NPUTF8*>(Browser().memalloc(static_cast<uint32_t>(text.size() + 1)));
    if (!chars) throw std::bad_alloc();
    std::memcpy(chars, text.data(), text.size());
    chars[text.size()] = '\0';
    STRINGN_TO_NPVARIANT(chars, text.size(), v.m_v);
    return v;
}

NpVariant NpVariant::Object(NPObject* obj) {
    NpVariant v;
    if (obj)
        OBJECT_TO_NPVARIANT(obj, v.m_v);
    else
        NULL_TO_NPVARIANT(v.m_v);
    return v;
}

NpVariant NpVariant::Bool(bool value) {
    NpVariant v;
    BOOLEAN_TO_NPVARIANT(value, v.m_v);
    return v;
}

NpVariant NpVariant::Int32(int32_t value) {
    NpVariant v;
    INT32_TO_NPVARIANT(value, v.m_v);
    return v;
}

NpVariant NpVariant::Double(double value) {
    NpVariant v;
    DOUBLE_TO_NPVARIANT(value, v.m_v);
    return v;
}

NpVariant NpVariant::Null() {
    NpVariant v;
    NULL_TO_NPVARIANT(v.m_v);
    return v;
}

NPVariant NpVariant::release() {
    NPVariant v = m_v;
    VOID_TO_NPVARIANT(m_v);
    return v;
}

void NpVariant::reset() {
    if (NPVARIANT_IS_STRING(m_v) || NPVARIANT_IS_OBJECT(m_v)) Browser().releasevariantvalue(&m_v);
    VOID_TO_NPVARIANT(m_v);
}

NPIdentifier GetIdentifier(const std::string& name) {
    int32_t index;
    if (IsIndex(name, index)) return Browser().getintidentifier(index);
    return Browser().getstringidentifier(name.c_str());
}

std::string IdentifierName(NPIdentifier id) {
    if (!id) throw FB::invalid_arguments();
    if (!Browser().identifierisstring(id)) return std::to_string(Browser().intfromidentifier(id));
    NpMemory text(Browser().utf8fromidentifier(id));
    return text.get() ? std::string(static_cast<const char*>(text.get())) : std::string();
}

}  // namespace Npapi
}  // namespace FB
