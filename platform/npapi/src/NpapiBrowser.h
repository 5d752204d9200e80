// The browser's function table as the module received it, and owners of what the browser
// hands out (variants, object references, memory).
#pragma once

#include <npfunctions.h>

#include <string>

namespace FB {
namespace Npapi {

// Checks the browser's table and keeps a copy; false when it lacks what scripting needs.
NPError SetBrowserFuncs(const NPNetscapeFuncs* funcs);
// The functions this module calls are never null once SetBrowserFuncs succeeded.
const NPNetscapeFuncs& Browser();

// Browser memory, freed with NPN_MemFree.
class NpMemory {
public:
    explicit NpMemory(void* p = nullptr) : m_p(p) {}
    NpMemory(const NpMemory&) = delete;
    NpMemory& operator=(const NpMemory&) = delete;
    ~NpMemory();
    void* get() const { return m_p; }

private:
    void* m_p;
};

// One reference to an object of either side, released with NPN_ReleaseObject.
class NpObjectRef {
public:
    NpObjectRef() = default;
    // Takes over a reference the caller already holds.
    explicit NpObjectRef(NPObject* obj) : m_obj(obj) {}
    NpObjectRef(const NpObjectRef&) = delete;
    NpObjectRef& operator=(const NpObjectRef&) = delete;
    ~NpObjectRef();
    NPObject* get() const { return m_obj; }
    NPObject** out();
    NPObject* release();

private:
    NPObject* m_obj = nullptr;
};

// One variant whose string and object it owns; strings are browser memory.
class NpVariant {
public:
    NpVariant() { VOID_TO_NPVARIANT(m_v); }
    NpVariant(NpVariant&& other) noexcept : m_v(other.m_v) { VOID_TO_NPVARIANT(other.m_v); }
    NpVariant& operator=(NpVariant&& other) noexcept;
    NpVariant(const NpVariant&) = delete;
    NpVariant& operator=(const NpVariant&) = delete;
    ~NpVariant() { reset(); }

    static NpVariant String(const std::string& text);
    // Takes over the reference.
    static NpVariant Object(NPObject* obj);
    static NpVariant Bool(bool value);
    static NpVariant Int32(int32_t value);
    static NpVariant Double(double value);
    static NpVariant Null();

    const NPVariant& get() const { return m_v; }
    // Empty, to be filled by the browser.
    NPVariant* out() {
        reset();
        return &m_v;
    }
    // Ownership goes to the caller (to the browser, for a result it asked for).
    NPVariant release();
    void reset();

private:
    NPVariant m_v;
};

// A member name for the browser; decimal indices become integer identifiers, as in script.
NPIdentifier GetIdentifier(const std::string& name);
// The text of a member name; an integer identifier gives its decimal text.
std::string IdentifierName(NPIdentifier id);

}  // namespace Npapi
}  // namespace FB
