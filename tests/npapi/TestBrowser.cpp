/*
 * Plays the browser's side of the plugin interface for tests: it loads a module's entry points,
 * creates instances, calls their script objects and serves the functions the module calls back.
 * Calls into the module start in Browser, which turns Value into NPVariant and back. Calls from
 * the module arrive through plain functions in a table, which find the one current Browser and
 * note broken rules as violations, not crashes. Page objects are property lists with native
 * methods that log their calls. Identifiers are interned, object references are counted under one
 * mutex, and the queue, live instances and violations are kept under another.
 */
#include "TestBrowser.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace npbrowser {

namespace {

// The functions in the table are plain C pointers with no context argument, so they reach the
// browser through this. The constructor sets it and the destructor clears it last.
Browser* g_current = nullptr;
// Where both locks are needed, this one is taken first and the browser's m_mutex second, as retain
// and release do. The opposite order elsewhere could deadlock.
std::mutex g_objectsMutex;  // reference counts and the set of live objects

// ---- the page's own class

NPObject* PageAllocate(NPP, NPClass*) { return new PageObject(); }
// Deleting the page object destroys the values it holds, and each object value releases its own
// reference. This therefore re-enters Browser::release and must not run while g_objectsMutex is
// held.
void PageDeallocate(NPObject* obj) { delete static_cast<PageObject*>(obj); }
void PageInvalidate(NPObject*) {}

// Unchecked cast, valid only for objects whose class is g_pageClass. Browser::page does the check
// for references that come from a test.
PageObject* AsPage(NPObject* obj) { return static_cast<PageObject*>(obj); }

bool PageHasMethod(NPObject* obj, NPIdentifier name) {
    return AsPage(obj)->methods.count(Browser::current().idName(name)) != 0;
}

// Runs a native method of a page object. False means either no such method or a method that
// failed, and in both cases result is left as the caller set it.
bool PageInvoke(NPObject* obj, NPIdentifier name, const NPVariant* args, uint32_t argCount,
                NPVariant* result) {
    Browser& browser = Browser::current();
    PageObject* page = AsPage(obj);
    std::string member = browser.idName(name);
    Values values;
    for (uint32_t i = 0; i < argCount; ++i) values.push_back(browser.fromNPVariant(args[i]));
    // Logged before the lookup, so calls to methods that do not exist show up too. The last two
    // fields tell whether the call came on the main thread and whether it came while the browser
    // was inside a call it had made through invoke, get or set.
    page->calls.push_back({member, values, browser.isMainThread(), browser.pluginCallDepth() > 0});
    auto it = page->methods.find(member);
    if (it == page->methods.end()) return false;
    Value out;
    // Copied: the method may replace itself.
    PageObject::Method method = it->second;
    if (!method(values, out)) return false;
    *result = browser.toNPVariant(out);
    return true;
}

bool PageInvokeDefault(NPObject*, const NPVariant*, uint32_t, NPVariant*) { return false; }

bool PageHasProperty(NPObject* obj, NPIdentifier name) {
    return AsPage(obj)->find(Browser::current().idName(name)) != nullptr;
}

bool PageGetProperty(NPObject* obj, NPIdentifier name, NPVariant* result) {
    const Value* value = AsPage(obj)->find(Browser::current().idName(name));
    // As in script, reading a missing property succeeds and gives undefined instead of failing.
    if (!value) {
        VOID_TO_NPVARIANT(*result);
        return true;
    }
    *result = Browser::current().toNPVariant(*value);
    return true;
}

bool PageSetProperty(NPObject* obj, NPIdentifier name, const NPVariant* value) {
    AsPage(obj)->set(Browser::current().idName(name), Browser::current().fromNPVariant(*value));
    return true;
}

// Removing a name that is not there also counts as success. Returning right after the erase
// matters, because the iterator is no longer valid.
bool PageRemoveProperty(NPObject* obj, NPIdentifier name) {
    auto& props = AsPage(obj)->properties;
    std::string member = Browser::current().idName(name);
    for (auto it = props.begin(); it != props.end(); ++it)
        if (it->first == member) {
            props.erase(it);
            return true;
        }
    return true;
}

// Hands out a malloc'd array that the caller must free, in the order the properties were first
// set. The extra slot keeps the allocation above zero bytes for an object without properties.
bool PageEnumerate(NPObject* obj, NPIdentifier** ids, uint32_t* count) {
    Browser& browser = Browser::current();
    const auto& props = AsPage(obj)->properties;
    *count = static_cast<uint32_t>(props.size());
    *ids = static_cast<NPIdentifier*>(std::malloc(sizeof(NPIdentifier) * (props.size() + 1)));
    for (size_t i = 0; i < props.size(); ++i) {
        const std::string& name = props[i].first;
        // A name made of digits only becomes an integer identifier, others a string one: "12"
        // gives intId(12), "length" gives stringId("length").
        bool index = !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
        (*ids)[i] = index ? browser.intId(std::atoi(name.c_str())) : browser.stringId(name);
    }
    return true;
}

bool PageConstruct(NPObject*, const NPVariant*, uint32_t, NPVariant*) { return false; }

// Filled by position, so the entries must keep the order of the fields in NPClass. The address of
// this table also serves as the mark by which Browser::page recognises page objects.
NPClass g_pageClass = {NP_CLASS_STRUCT_VERSION,
                       PageAllocate,
                       PageDeallocate,
                       PageInvalidate,
                       PageHasMethod,
                       PageInvoke,
                       PageInvokeDefault,
                       PageHasProperty,
                       PageGetProperty,
                       PageSetProperty,
                       PageRemoveProperty,
                       PageEnumerate,
                       PageConstruct};

// ---- the browser's table

Browser& B() { return Browser::current(); }

// Only records the violation and lets the call go on, unlike the two checks below, whose false
// result makes the caller give up.
void CheckMain(const char* function) {
    if (!B().isMainThread()) B().violation(std::string(function) + " off the main thread");
}

bool CheckInstance(NPP npp, const char* function) {
    if (B().isLive(npp)) return true;
    B().violation(std::string(function) + " with an instance that does not exist");
    return false;
}

// Catches a null pointer or an object without a class. Whether the object is still alive is a
// separate question, which retain and release answer from the set of live objects.
bool CheckObject(NPObject* obj, const char* function) {
    if (obj && obj->_class) return true;
    B().violation(std::string(function) + " with no object");
    return false;
}

// Zero bytes are rounded up to one so that a null result can only mean failure. Memory passed
// between module and browser comes from malloc, because ReleaseVariantValue and Browser::enumerate
// give it back with free.
void* MemAlloc(uint32_t size) { return std::malloc(size ? size : 1); }
void MemFree(void* p) { std::free(p); }
uint32_t MemFlush(uint32_t) { return 0; }
const char* UserAgent(NPP) { return "npbrowser/1.0"; }

NPError GetValue(NPP npp, NPNVariable variable, void* value) {
    CheckMain("NPN_GetValue");
    if (!CheckInstance(npp, "NPN_GetValue")) return NPERR_INVALID_INSTANCE_ERROR;
    switch (variable) {
        // The window goes out with an added reference, which the module has to release; otherwise
        // the window's count would not reach zero when the browser is destroyed.
        case NPNVWindowNPObject:
            *static_cast<NPObject**>(value) = B().retain(B().window());
            return NPERR_NO_ERROR;
        case NPNVSupportsXEmbedBool:
            *static_cast<NPBool*>(value) = 1;
            return NPERR_NO_ERROR;
        default:
            return NPERR_GENERIC_ERROR;
    }
}

NPError SetValue(NPP, NPPVariable, void*) { return NPERR_GENERIC_ERROR; }

NPIdentifier GetStringIdentifier(const NPUTF8* name) {
    CheckMain("NPN_GetStringIdentifier");
    if (!name) {
        B().violation("NPN_GetStringIdentifier with no name");
        return nullptr;
    }
    return B().stringId(name);
}

// Each name goes through the single version, so a null entry leaves a null identifier in its slot
// and adds one violation. The other names are still resolved.
void GetStringIdentifiers(const NPUTF8** names, int32_t count, NPIdentifier* ids) {
    for (int32_t i = 0; i < count; ++i) ids[i] = GetStringIdentifier(names[i]);
}

NPIdentifier GetIntIdentifier(int32_t value) {
    CheckMain("NPN_GetIntIdentifier");
    return B().intId(value);
}

bool IdentifierIsString(NPIdentifier id) {
    CheckMain("NPN_IdentifierIsString");
    if (!id) {
        B().violation("NPN_IdentifierIsString with no identifier");
        return false;
    }
    return B().idIsString(id);
}

// Gives a malloc'd copy with its terminator, which the module frees with NPN_MemFree. A null or
// integer identifier gives null; the null test comes first so that it does not count as a
// violation.
NPUTF8* UTF8FromIdentifier(NPIdentifier id) {
    CheckMain("NPN_UTF8FromIdentifier");
    if (!id || !IdentifierIsString(id)) return nullptr;
    std::string name = B().idName(id);
    auto* text = static_cast<NPUTF8*>(std::malloc(name.size() + 1));
    std::memcpy(text, name.c_str(), name.size() + 1);
    return text;
}

// Gives -1 for a null or string identifier. An integer identifier made from -1 gives the same
// answer, so callers tell them apart with NPN_IdentifierIsString.
int32_t IntFromIdentifier(NPIdentifier id) {
    CheckMain("NPN_IntFromIdentifier");
    if (!id || IdentifierIsString(id)) return -1;
    return std::atoi(B().idName(id).c_str());
}

NPObject* CreateObject(NPP npp, NPClass* cls) {
    CheckMain("NPN_CreateObject");
    // An unknown instance is a violation, while a null class just gives no object.
    if (!CheckInstance(npp, "NPN_CreateObject") || !cls) return nullptr;
    return B().createObject(npp, cls);
}

// The pointer is returned even if a check fails, so the result alone does not show that a
// reference was added.
NPObject* RetainObject(NPObject* obj) {
    CheckMain("NPN_RetainObject");
    if (!CheckObject(obj, "NPN_RetainObject")) return obj;
    return B().retain(obj);
}

void ReleaseObject(NPObject* obj) {
    CheckMain("NPN_ReleaseObject");
    if (CheckObject(obj, "NPN_ReleaseObject")) B().release(obj);
}

bool Invoke(NPP npp, NPObject* obj, NPIdentifier name, const NPVariant* args, uint32_t count,
            NPVariant* result) {
    CheckMain("NPN_Invoke");
    if (!CheckInstance(npp, "NPN_Invoke") || !CheckObject(obj, "NPN_Invoke")) return false;
    // Cleared before the call so that the result can be read and released even if the object's
    // method fails or writes nothing. The other calls with a result do the same.
    VOID_TO_NPVARIANT(*result);
    return obj->_class->invoke && obj->_class->invoke(obj, name, args, count, result);
}

bool InvokeDefault(NPP npp, NPObject* obj, const NPVariant* args, uint32_t count,
                   NPVariant* result) {
    CheckMain("NPN_InvokeDefault");
    if (!CheckInstance(npp, "NPN_InvokeDefault") || !CheckObject(obj, "NPN_InvokeDefault"))
        return false;
    VOID_TO_NPVARIANT(*result);
    return obj->_class->invokeDefault && obj->_class->invokeDefault(obj, args, count, result);
}

// Script text is not run at all: every call is a violation and fails, whatever the arguments.
bool Evaluate(NPP, NPObject*, NPString*, NPVariant*) {
    B().violation("NPN_Evaluate: the module runs script text");
    return false;
}

bool GetProperty(NPP npp, NPObject* obj, NPIdentifier name, NPVariant* result) {
    CheckMain("NPN_GetProperty");
    if (!CheckInstance(npp, "NPN_GetProperty") || !CheckObject(obj, "NPN_GetProperty"))
        return false;
    VOID_TO_NPVARIANT(*result);
    return obj->_class->getProperty && obj->_class->getProperty(obj, name, result);
}

bool SetProperty(NPP npp, NPObject* obj, NPIdentifier name, const NPVariant* value) {
    CheckMain("NPN_SetProperty");
    if (!CheckInstance(npp, "NPN_SetProperty") || !CheckObject(obj, "NPN_SetProperty"))
        return false;
    return obj->_class->setProperty && obj->_class->setProperty(obj, name, value);
}

bool RemoveProperty(NPP npp, NPObject* obj, NPIdentifier name) {
    CheckMain("NPN_RemoveProperty");
    if (!CheckInstance(npp, "NPN_RemoveProperty") || !CheckObject(obj, "NPN_RemoveProperty"))
        return false;
    return obj->_class->removeProperty && obj->_class->removeProperty(obj, name);
}

bool HasProperty(NPP npp, NPObject* obj, NPIdentifier name) {
    CheckMain("NPN_HasProperty");
    if (!CheckInstance(npp, "NPN_HasProperty") || !CheckObject(obj, "NPN_HasProperty"))
        return false;
    return obj->_class->hasProperty && obj->_class->hasProperty(obj, name);
}

bool HasMethod(NPP npp, NPObject* obj, NPIdentifier name) {
    CheckMain("NPN_HasMethod");
    if (!CheckInstance(npp, "NPN_HasMethod") || !CheckObject(obj, "NPN_HasMethod")) return false;
    return obj->_class->hasMethod && obj->_class->hasMethod(obj, name);
}

// Frees what the variant owns: the characters of a string or one reference to an object. Other
// kinds own nothing.
void ReleaseVariantValue(NPVariant* v) {
    CheckMain("NPN_ReleaseVariantValue");
    if (NPVARIANT_IS_STRING(*v))
        std::free(const_cast<NPUTF8*>(v->value.stringValue.UTF8Characters));
    if (NPVARIANT_IS_OBJECT(*v) && v->value.objectValue) B().release(v->value.objectValue);
    // Set to void afterwards, so releasing the same variant a second time does nothing.
    VOID_TO_NPVARIANT(*v);
}

// Stores the text for the call in progress; Browser::finish and Browser::set copy it into their
// Result. A null message is stored as an empty one.
void SetException(NPObject*, const NPUTF8* message) {
    CheckMain("NPN_SetException");
    B().setLastException(message ? message : "");
}

bool Enumerate(NPP npp, NPObject* obj, NPIdentifier** ids, uint32_t* count) {
    CheckMain("NPN_Enumerate");
    if (!CheckInstance(npp, "NPN_Enumerate") || !CheckObject(obj, "NPN_Enumerate")) return false;
    *ids = nullptr;
    *count = 0;
    // The version is tested before the pointer is read, because classes built for an older
    // structure version end before the enumerate field. The outputs were cleared above, so a
    // refusal leaves an empty list.
    return obj->_class->structVersion >= NP_CLASS_STRUCT_VERSION_ENUM && obj->_class->enumerate &&
           obj->_class->enumerate(obj, ids, count);
}

// There is no main thread check here, since this is the call by which worker threads reach the
// main thread. Browser::post takes the lock it needs.
void PluginThreadAsyncCall(NPP npp, void (*func)(void*), void* userData) {
    B().post(npp, func, userData);
}

}  // namespace

// ---- ObjRef

ObjRef ObjRef::adopt(NPObject* obj) {
    // Takes over a reference the caller already owns, without raising the count. Use retain for a
    // borrowed pointer; adopting one of those would release a reference that belongs to someone
    // else.
    ObjRef ref;
    ref.m_obj = obj;
    return ref;
}

ObjRef ObjRef::retain(NPObject* obj) {
    return adopt(obj ? Browser::current().retain(obj) : nullptr);
}

ObjRef::ObjRef(const ObjRef& other) : m_obj(other.m_obj) {
    if (m_obj) Browser::current().retain(m_obj);
}

// The copy takes its reference first and the swap hands the old object to it, so the old reference
// is dropped only once this ref already points to the new object.
ObjRef& ObjRef::operator=(const ObjRef& other) {
    if (this != &other) {
        ObjRef copy(other);
        std::swap(m_obj, copy.m_obj);
    }
    return *this;
}

ObjRef::ObjRef(ObjRef&& other) noexcept : m_obj(other.m_obj) { other.m_obj = nullptr; }

// The old object is released first, which leaves null here, so the swap leaves the source empty.
ObjRef& ObjRef::operator=(ObjRef&& other) noexcept {
    if (this != &other) {
        reset();
        std::swap(m_obj, other.m_obj);
    }
    return *this;
}

ObjRef::~ObjRef() { reset(); }

// The member is cleared before the release, because the release may destroy the object and run
// code that comes back to this ref. It then finds null and does not release twice. Calling this on
// an empty ref does nothing.
void ObjRef::reset() {
    NPObject* obj = m_obj;
    m_obj = nullptr;
    if (obj) Browser::current().release(obj);
}

// ---- Value

Value Value::NullValue() {
    Value v;
    v.kind = Null;
    return v;
}
// Strings must go through Str: a char pointer passed to Of would convert to bool and pick this
// overload.
Value Value::Of(bool b) {
    Value v;
    v.kind = Bool;
    v.b = b;
    return v;
}
Value Value::Of(int32_t i) {
    Value v;
    v.kind = Int;
    v.i = i;
    return v;
}
Value Value::Of(double d) {
    Value v;
    v.kind = Double;
    v.d = d;
    return v;
}
Value Value::Str(const std::string& s) {
    Value v;
    v.kind = String;
    v.s = s;
    return v;
}
Value Value::Obj(const ObjRef& obj) {
    // An empty ref becomes null, so a value made here with kind Object has an object behind it,
    // which toNPVariant relies on when it retains it.
    if (!obj) return NullValue();
    Value v;
    v.kind = Object;
    v.obj = obj;
    return v;
}

// Kinds must match first, so int 1 and double 1.0 differ. Objects are equal only if they are the
// same object, whatever their properties hold.
bool Value::operator==(const Value& other) const {
    if (kind != other.kind) return false;
    switch (kind) {
        case Void:
        case Null:
            return true;
        case Bool:
            return b == other.b;
        case Int:
            return i == other.i;
        case Double:
            return d == other.d;
        case String:
            return s == other.s;
        case Object:
            return obj.get() == other.obj.get();
    }
    return false;
}

// Numbers carry their kind, so that "int 1" and "double 1", which compare unequal, can be told
// apart in the output.
void PrintTo(const Value& v, std::ostream* os) {
    switch (v.kind) {
        case Value::Void:
            *os << "undefined";
            break;
        case Value::Null:
            *os << "null";
            break;
        case Value::Bool:
            *os << (v.b ? "true" : "false");
            break;
        case Value::Int:
            *os << "int " << v.i;
            break;
        case Value::Double:
            *os << "double " << v.d;
            break;
        case Value::String:
            *os << '"' << v.s << '"';
            break;
        case Value::Object:
            *os << "object " << v.obj.get();
            break;
    }
}

// ---- PageObject

const Value* PageObject::find(const std::string& name) const {
    for (const auto& p : properties)
        if (p.first == name) return &p.second;
    return nullptr;
}

// Overwrites an existing property in place, so its position in the list stays the same, or appends
// a new one.
void PageObject::set(const std::string& name, const Value& value) {
    bool found = false;
    for (auto& p : properties)
        if (p.first == name) {
            p.second = value;
            found = true;
        }
    if (!found) properties.emplace_back(name, value);
    // Keeps an array's length above its highest index: setting "4" when the length is 2 makes it
    // 5, while setting "0" then changes nothing. The nested call for "length" stops here because
    // that name is not made of digits.
    if (isArray && name.find_first_not_of("0123456789") == std::string::npos) {
        int32_t length = std::atoi(name.c_str()) + 1;
        const Value* current = find("length");
        if (!current || current->i < length) set("length", Value::Of(length));
    }
}

// ---- Browser

Browser::Browser(const EntryPoints& module)
    : m_module(module), m_mainThread(std::this_thread::get_id()) {
    // Thrown before g_current changes, so the browser that already exists keeps working.
    if (g_current) throw std::logic_error("one browser at a time");
    g_current = this;
    m_funcs.size = sizeof m_funcs;
    // The major version goes in the high byte and the minor in the low one: major 1 and minor 2
    // would give 0x0102.
    m_funcs.version = (NP_VERSION_MAJOR << 8) | NP_VERSION_MINOR;
    m_funcs.uagent = UserAgent;
    m_funcs.memalloc = MemAlloc;
    m_funcs.memfree = MemFree;
    m_funcs.memflush = MemFlush;
    m_funcs.getvalue = GetValue;
    m_funcs.setvalue = SetValue;
    m_funcs.getstringidentifier = GetStringIdentifier;
    m_funcs.getstringidentifiers = GetStringIdentifiers;
    m_funcs.getintidentifier = GetIntIdentifier;
    m_funcs.identifierisstring = IdentifierIsString;
    m_funcs.utf8fromidentifier = UTF8FromIdentifier;
    m_funcs.intfromidentifier = IntFromIdentifier;
    m_funcs.createobject = CreateObject;
    m_funcs.retainobject = RetainObject;
    m_funcs.releaseobject = ReleaseObject;
    m_funcs.invoke = Invoke;
    m_funcs.invokeDefault = InvokeDefault;
    m_funcs.evaluate = Evaluate;
    m_funcs.getproperty = GetProperty;
    m_funcs.setproperty = SetProperty;
    m_funcs.removeproperty = RemoveProperty;
    m_funcs.hasproperty = HasProperty;
    m_funcs.hasmethod = HasMethod;
    m_funcs.releasevariantvalue = ReleaseVariantValue;
    m_funcs.setexception = SetException;
    m_funcs.enumerate = Enumerate;
    m_funcs.pluginthreadasynccall = PluginThreadAsyncCall;

    // The window belongs to no instance; the module makes page objects through it.
    m_window = createObject(nullptr, &g_pageClass);
    // These two methods let the module create objects and arrays by invoking the window. They
    // capture this browser, and the destructor clears them before it lets the window go.
    AsPage(m_window)->methods["Object"] = [this](const Values&, Value& out) {
        out = Value::Obj(newObject());
        return true;
    };
    AsPage(m_window)->methods["Array"] = [this](const Values&, Value& out) {
        out = Value::Obj(newArray());
        return true;
    };
}

Browser::~Browser() {
    // Loops over a copy, because destroyInstance erases from m_live. Instances are skipped when
    // the module's table has no destroy function.
    for (NPP npp : std::set<NPP>(m_live))
        if (m_plugin.destroy) destroyInstance(npp);
    runPending();
    // Stored methods and logged arguments may hold references to other objects, or to the window
    // itself. Clearing them first breaks such cycles so that the release below can free the
    // window.
    AsPage(m_window)->methods.clear();
    AsPage(m_window)->calls.clear();
    release(m_window);
    // Must come last: the releases above go through Browser::current(), which throws once this is
    // null.
    g_current = nullptr;
}

Browser& Browser::current() {
    if (!g_current) throw std::logic_error("no browser");
    return *g_current;
}

// Gets the module's functions first, then initialises it with the browser's table. If the first
// step fails, the second is not tried and its error is returned.
NPError Browser::start() {
    m_plugin = NPPluginFuncs{};
    m_plugin.size = sizeof m_plugin;
    NPError error = m_module.getEntryPoints(&m_plugin);
    if (error != NPERR_NO_ERROR) return error;
    return m_module.initialize(&m_funcs, nullptr);
}

NPError Browser::stop() { return m_module.shutdown(); }

// The pointer is returned even when creation fails, with the reason in error. It then stays
// allocated in m_instances but is not live, so later calls that name it are reported.
NPP Browser::newInstance(const std::string& mime,
                         const std::vector<std::pair<std::string, std::string>>& params,
                         NPError& error) {
    m_instances.push_back(std::make_unique<NPP_t>());
    NPP npp = m_instances.back().get();
    npp->ndata = this;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Entered before the module's newp runs, since the module may already call back with this
        // instance while it is being created. A failure takes it out again below.
        m_live.insert(npp);
    }
    std::vector<char*> names, values;
    std::vector<std::string> storage;
    // Room for every name and value is needed up front. The char pointers lead into these strings,
    // and a reallocation would move them; two parameters need four entries.
    storage.reserve(params.size() * 2);
    for (const auto& p : params) {
        storage.push_back(p.first);
        names.push_back(&storage.back()[0]);
        storage.push_back(p.second);
        values.push_back(&storage.back()[0]);
    }
    std::string type = mime;
    error = m_plugin.newp(&type[0], npp, NP_EMBED, static_cast<int16_t>(params.size()),
                          names.data(), values.data(), nullptr);
    if (error != NPERR_NO_ERROR) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_live.erase(npp);
    }
    return npp;
}

// The instance stays live while the module's destroy runs, so its last callbacks are still
// accepted. Only afterwards is it erased, together with its queued calls.
NPError Browser::destroyInstance(NPP npp) {
    // A marker that is not null, so the module has to set the pointer to null itself. Leaving it
    // alone is reported just like returning data.
    NPSavedData* saved = reinterpret_cast<NPSavedData*>(1);
    NPError error = m_plugin.destroy(npp, &saved);
    // Comes before the lock is taken, because violation locks m_mutex too and the mutex is not
    // recursive.
    if (saved) violation("NPP_Destroy left saved data");
    // Like Firefox, the browser forgets what was queued for an instance that is gone.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_live.erase(npp);
    for (auto it = m_queue.begin(); it != m_queue.end();)
        it = it->npp == npp ? m_queue.erase(it) : it + 1;
    return error;
}

// The module hands over a reference that already counts for the caller, so it is adopted and not
// retained again. On an error the result is an empty ref.
ObjRef Browser::scriptableObject(NPP npp, NPError* error) {
    NPObject* obj = nullptr;
    NPError e = m_plugin.getvalue(npp, NPPVpluginScriptableNPObject, &obj);
    if (error) *error = e;
    return e == NPERR_NO_ERROR ? ObjRef::adopt(obj) : ObjRef();
}

ObjRef Browser::newObject(const std::vector<std::pair<std::string, Value>>& properties) {
    ObjRef obj = ObjRef::adopt(createObject(nullptr, &g_pageClass));
    for (const auto& p : properties) page(obj)->set(p.first, p.second);
    return obj;
}

ObjRef Browser::newArray() {
    ObjRef obj = newObject({{"length", Value::Of(int32_t{0})}});
    page(obj)->isArray = true;
    return obj;
}

// Each of the three methods accepts any arguments and does nothing. What matters is the log that
// PageInvoke keeps in the object's calls, where a test can look up what was reported.
ObjRef Browser::newCallback() {
    ObjRef obj = newObject();
    for (const char* name : {"success", "error", "progress"})
        page(obj)->methods[name] = [](const Values&, Value&) { return true; };
    return obj;
}

// Throws for an empty ref or for an object of the module's own class, where the cast would read
// memory that is not a PageObject.
PageObject* Browser::page(const ObjRef& obj) {
    if (!obj || obj.get()->_class != &g_pageClass) throw std::logic_error("not a page object");
    return AsPage(obj.get());
}

// Turns the raw outcome of a call into a Result. The value is copied out first, taking its own
// string or reference, because the release after it frees what the variant owned. A failed call's
// result is not read.
Result Browser::finish(bool ok, NPVariant& result) {
    Result r;
    r.ok = ok;
    r.exception = m_lastException;
    if (ok) {
        r.value = fromNPVariant(result);
        ReleaseVariantValue(&result);
    }
    return r;
}

// Calls the object through its class, as a page would. The old exception is cleared first so that
// the Result shows only what this call raised.
Result Browser::invoke(const ObjRef& obj, const std::string& name, const Values& args) {
    std::vector<NPVariant> npArgs;
    for (const Value& v : args) npArgs.push_back(toNPVariant(v));
    NPVariant result;
    VOID_TO_NPVARIANT(result);
    m_lastException.clear();
    // Raised around the call so that a page method run by the module can log that it was called
    // from inside it. The count must come back down before finish.
    ++m_pluginCallDepth;
    bool ok = obj.get()->_class->invoke(obj.get(), stringId(name), npArgs.data(),
                                        static_cast<uint32_t>(npArgs.size()), &result);
    --m_pluginCallDepth;
    // The arguments still belong to the browser after the call; a module that wants to keep one
    // has to copy or retain it.
    for (NPVariant& v : npArgs) ReleaseVariantValue(&v);
    return finish(ok, result);
}

Result Browser::invokeDefault(const ObjRef& obj, const Values& args) {
    std::vector<NPVariant> npArgs;
    for (const Value& v : args) npArgs.push_back(toNPVariant(v));
    NPVariant result;
    VOID_TO_NPVARIANT(result);
    m_lastException.clear();
    ++m_pluginCallDepth;
    bool ok = obj.get()->_class->invokeDefault(obj.get(), npArgs.data(),
                                               static_cast<uint32_t>(npArgs.size()), &result);
    --m_pluginCallDepth;
    for (NPVariant& v : npArgs) ReleaseVariantValue(&v);
    return finish(ok, result);
}

Result Browser::get(const ObjRef& obj, const std::string& name) {
    NPVariant result;
    VOID_TO_NPVARIANT(result);
    m_lastException.clear();
    ++m_pluginCallDepth;
    bool ok = obj.get()->_class->getProperty(obj.get(), stringId(name), &result);
    --m_pluginCallDepth;
    return finish(ok, result);
}

Result Browser::set(const ObjRef& obj, const std::string& name, const Value& value) {
    NPVariant v = toNPVariant(value);
    m_lastException.clear();
    ++m_pluginCallDepth;
    bool ok = obj.get()->_class->setProperty(obj.get(), stringId(name), &v);
    --m_pluginCallDepth;
    ReleaseVariantValue(&v);
    Result r;
    r.ok = ok;
    r.exception = m_lastException;
    return r;
}

bool Browser::hasMethod(const ObjRef& obj, const std::string& name) {
    return obj.get()->_class->hasMethod(obj.get(), stringId(name));
}

bool Browser::hasProperty(const ObjRef& obj, const std::string& name) {
    return obj.get()->_class->hasProperty(obj.get(), stringId(name));
}

// Gives an empty list if the object refuses. Integer identifiers come back as their digits, so 12
// is listed as "12".
std::vector<std::string> Browser::enumerate(const ObjRef& obj) {
    NPIdentifier* ids = nullptr;
    uint32_t count = 0;
    std::vector<std::string> names;
    if (!obj.get()->_class->enumerate(obj.get(), &ids, &count)) return names;
    for (uint32_t i = 0; i < count; ++i) names.push_back(idName(ids[i]));
    std::free(ids);
    return names;
}

// May be called from any thread. A call for an instance that is not live is dropped and reported,
// so its function does not run.
void Browser::post(NPP npp, void (*func)(void*), void* userData) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_live.count(npp)) {
        // Added directly and not through violation, which would try to lock m_mutex again on the
        // same thread.
        m_violations.push_back("NPN_PluginThreadAsyncCall with an instance that does not exist");
        return;
    }
    m_queue.push_back({npp, func, userData});
    m_posted.notify_all();
}

void Browser::runPending() {
    std::deque<Queued> batch;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The batch is taken out under the lock but runs without it, because the calls may post
        // again or record violations. Calls posted meanwhile wait for the next run.
        batch.swap(m_queue);
    }
    for (const Queued& call : batch) call.func(call.userData);
}

// Waits up to 60 seconds for a queued call without running it, and returns at once if one is
// already there. False means the time ran out.
bool Browser::waitForQueued() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_posted.wait_until(lock, deadline, [&] { return !m_queue.empty(); });
}

// Runs queued calls until done() holds, testing it after each batch. Only a new post wakes the
// wait, so a condition that changes without one is noticed only at the deadline, where done()
// decides the result.
bool Browser::runUntil(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        runPending();
        if (done()) return true;
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_posted.wait_until(lock, deadline, [&] { return !m_queue.empty(); })) return done();
    }
}

// Equal names give the same pointer, so identifiers can be compared by address. The addresses are
// handed out, so m_idents must be a container that does not move its elements as it grows.
NPIdentifier Browser::stringId(const std::string& name) {
    auto it = m_stringIds.find(name);
    if (it != m_stringIds.end()) return it->second;
    m_idents.push_back({true, name, 0});
    return m_stringIds[name] = &m_idents.back();
}

// Kept apart from the strings: intId(5) and stringId("5") are different identifiers. Both have the
// name "5", so on a page object they reach the same property.
NPIdentifier Browser::intId(int32_t value) {
    auto it = m_intIds.find(value);
    if (it != m_intIds.end()) return it->second;
    m_idents.push_back({false, std::to_string(value), value});
    return m_intIds[value] = &m_idents.back();
}

std::string Browser::idName(NPIdentifier id) const { return static_cast<Ident*>(id)->name; }

bool Browser::idIsString(NPIdentifier id) const { return static_cast<Ident*>(id)->isString; }

std::vector<std::string> Browser::violations() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_violations;
}

void Browser::violation(const std::string& what) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_violations.push_back(what);
}

size_t Browser::liveObjects() const {
    std::lock_guard<std::mutex> lock(g_objectsMutex);
    // The window is not counted, as it lives as long as the browser: the window and two other
    // objects give 2.
    return m_objects.size() - 1;
}

bool Browser::isLive(NPP npp) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_live.count(npp) != 0;
}

// The object starts with one reference, owned by the caller. The class's allocate runs before the
// lock is taken, so it may create or retain other objects itself.
NPObject* Browser::createObject(NPP npp, NPClass* cls) {
    NPObject* obj = cls->allocate ? cls->allocate(npp, cls)
                                  : static_cast<NPObject*>(std::malloc(sizeof(NPObject)));
    if (!obj) return nullptr;
    obj->_class = cls;
    obj->referenceCount = 1;
    std::lock_guard<std::mutex> lock(g_objectsMutex);
    m_objects.insert(obj);
    return obj;
}

NPObject* Browser::retain(NPObject* obj) {
    std::lock_guard<std::mutex> lock(g_objectsMutex);
    // Looked up by address before anything is read, so a pointer to a freed object is reported
    // without being followed.
    if (!m_objects.count(obj)) {
        std::lock_guard<std::mutex> vlock(m_mutex);
        m_violations.push_back("retain of an object that does not exist");
        return obj;
    }
    ++obj->referenceCount;
    return obj;
}

void Browser::release(NPObject* obj) {
    {
        std::lock_guard<std::mutex> lock(g_objectsMutex);
        // The order counts here: the reference count is read only after the object is known to be
        // in the set.
        if (!m_objects.count(obj) || obj->referenceCount == 0) {
            std::lock_guard<std::mutex> vlock(m_mutex);
            m_violations.push_back("release of an object that does not exist");
            return;
        }
        // With two references this leaves one and returns; with one it reaches zero and the object
        // leaves the set before it is freed.
        if (--obj->referenceCount) return;
        m_objects.erase(obj);
    }
    // Outside the lock, because deallocating may release further objects, and the mutex cannot be
    // locked twice by one thread.
    if (obj->_class->deallocate)
        obj->_class->deallocate(obj);
    else
        std::free(obj);
}

// The variant owns what it holds, a copied string or an added reference, so it must end in
// ReleaseVariantValue or pass to a receiver that does this.
NPVariant Browser::toNPVariant(const Value& value) {
    NPVariant v;
    switch (value.kind) {
        case Value::Void:
            VOID_TO_NPVARIANT(v);
            break;
        case Value::Null:
            NULL_TO_NPVARIANT(v);
            break;
        case Value::Bool:
            BOOLEAN_TO_NPVARIANT(value.b, v);
            break;
        case Value::Int:
            INT32_TO_NPVARIANT(value.i, v);
            break;
        case Value::Double:
            DOUBLE_TO_NPVARIANT(value.d, v);
            break;
        case Value::String: {
            auto* chars = static_cast<NPUTF8*>(std::malloc(value.s.size() + 1));
            std::memcpy(chars, value.s.data(), value.s.size());
            // The terminator is extra and not part of the length: "abc" takes four bytes and has
            // length 3.
            chars[value.s.size()] = '\0';
            STRINGN_TO_NPVARIANT(chars, value.s.size(), v);
            break;
        }
        case Value::Object:
            OBJECT_TO_NPVARIANT(retain(value.obj.get()), v);
            break;
    }
    return v;
}

// Copies strings and adds a reference to objects, so the variant keeps its own and the caller
// still has to release it. An unknown type is reported and read as undefined.
Value Browser::fromNPVariant(const NPVariant& v) {
    switch (v.type) {
        case NPVariantType_Void:
            return Value();
        case NPVariantType_Null:
            return Value::NullValue();
        case NPVariantType_Bool:
            return Value::Of(static_cast<bool>(v.value.boolValue));
        case NPVariantType_Int32:
            return Value::Of(v.value.intValue);
        case NPVariantType_Double:
            return Value::Of(v.value.doubleValue);
        case NPVariantType_String:
            return Value::Str(
                std::string(v.value.stringValue.UTF8Characters, v.value.stringValue.UTF8Length));
        case NPVariantType_Object:
            return Value::Obj(ObjRef::retain(v.value.objectValue));
    }
    violation("a variant of no known type");
    return Value();
}

}  // namespace npbrowser
