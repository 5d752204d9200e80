// A browser for NPAPI modules: it loads a module, gives it the browser's function table,
// makes instances, owns page objects that record the calls made on them and runs the calls
// that the module queues with NPN_PluginThreadAsyncCall on its own main loop. Whatever the
// module does that a real browser would not survive (a call off the main thread, a handle of
// a destroyed instance, a double release) is recorded as a violation.
#pragma once

#include <npfunctions.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace npbrowser {

// One counted reference to an object of either side.
class ObjRef {
public:
    ObjRef() = default;
    static ObjRef adopt(NPObject* obj);  // takes over a reference
    static ObjRef retain(NPObject* obj);
    ObjRef(const ObjRef& other);
    ObjRef& operator=(const ObjRef& other);
    ObjRef(ObjRef&& other) noexcept;
    ObjRef& operator=(ObjRef&& other) noexcept;
    ~ObjRef();
    NPObject* get() const { return m_obj; }
    explicit operator bool() const { return m_obj != nullptr; }
    void reset();

private:
    NPObject* m_obj = nullptr;
};

// A script value as the page holds it.
struct Value {
    enum Kind { Void, Null, Bool, Int, Double, String, Object };
    Kind kind = Void;
    bool b = false;
    int32_t i = 0;
    double d = 0;
    std::string s;
    ObjRef obj;

    static Value Undefined() { return Value(); }
    static Value NullValue();
    static Value Of(bool v);
    static Value Of(int32_t v);
    static Value Of(double v);
    static Value Str(const std::string& v);
    static Value Obj(const ObjRef& v);

    bool operator==(const Value& other) const;
    bool operator!=(const Value& other) const { return !(*this == other); }
};
void PrintTo(const Value& value, std::ostream* os);
using Values = std::vector<Value>;

struct Call {
    std::string name;
    Values args;
    bool onMainThread;
    bool insidePluginCall;  // made while the page's call into the plug-in was running
};

// An object of the page: properties in the order they were set, methods by name.
struct PageObject : NPObject {
    using Method = std::function<bool(const Values& args, Value& result)>;
    std::vector<std::pair<std::string, Value>> properties;
    std::map<std::string, Method> methods;
    std::vector<Call> calls;
    bool isArray = false;

    const Value* find(const std::string& name) const;
    void set(const std::string& name, const Value& value);
};

// The outcome of a page's call into an object.
struct Result {
    bool ok = false;
    Value value;
    std::string exception;  // what the object gave NPN_SetException
};

class Browser {
public:
    struct EntryPoints {
        NP_GetEntryPointsFunc getEntryPoints;
        NP_InitializeFunc initialize;
        NP_ShutdownFunc shutdown;
        NP_GetMIMEDescriptionFunc getMIMEDescription;
        NP_GetValueFunc getValue;
    };

    // One browser at a time; the thread that makes it is its main thread.
    explicit Browser(const EntryPoints& module);
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;
    ~Browser();
    static Browser& current();

    const EntryPoints& module() const { return m_module; }
    // The table the browser gives the module, to be altered by a test before start().
    NPNetscapeFuncs& browserFuncs() { return m_funcs; }
    const NPPluginFuncs& pluginFuncs() const { return m_plugin; }
    // NP_GetEntryPoints, then NP_Initialize with the browser's table.
    NPError start();
    NPError stop();

    // Instances. The handle stays valid as long as the browser.
    NPP newInstance(const std::string& mime,
                    const std::vector<std::pair<std::string, std::string>>& params, NPError& error);
    NPError destroyInstance(NPP npp);
    ObjRef scriptableObject(NPP npp, NPError* error = nullptr);

    // Page objects.
    ObjRef newObject(const std::vector<std::pair<std::string, Value>>& properties = {});
    ObjRef newArray();
    // An object with recording methods success, error and progress.
    ObjRef newCallback();
    static PageObject* page(const ObjRef& obj);

    // The page's calls into an object, through its class as a browser makes them.
    Result invoke(const ObjRef& obj, const std::string& name, const Values& args);
    Result invokeDefault(const ObjRef& obj, const Values& args);
    Result get(const ObjRef& obj, const std::string& name);
    Result set(const ObjRef& obj, const std::string& name, const Value& value);
    bool hasMethod(const ObjRef& obj, const std::string& name);
    bool hasProperty(const ObjRef& obj, const std::string& name);
    std::vector<std::string> enumerate(const ObjRef& obj);

    // The main loop: runs the calls queued so far, or until done() holds; false when done()
    // still fails after a generous wait (a hang would otherwise stop the suite).
    void runPending();
    bool runUntil(const std::function<bool()>& done);
    // Waits, without running anything, until the module has queued a call.
    bool waitForQueued();

    // Identifiers as the browser interns them.
    NPIdentifier stringId(const std::string& name);
    NPIdentifier intId(int32_t value);
    std::string idName(NPIdentifier id) const;
    bool idIsString(NPIdentifier id) const;

    std::vector<std::string> violations() const;
    void violation(const std::string& what);
    // Objects alive now, of any class, other than the window.
    size_t liveObjects() const;
    uint32_t refCount(const ObjRef& obj) const { return obj.get()->referenceCount; }

    // Conversions between the page's values and the variants of the table.
    NPVariant toNPVariant(const Value& value);
    Value fromNPVariant(const NPVariant& variant);
    void release(NPObject* obj);
    NPObject* retain(NPObject* obj);

    bool isMainThread() const { return std::this_thread::get_id() == m_mainThread; }
    bool isLive(NPP npp) const;
    int pluginCallDepth() const { return m_pluginCallDepth; }
    void setLastException(const std::string& text) { m_lastException = text; }
    std::string takeException() { return std::exchange(m_lastException, std::string()); }
    NPObject* window() const { return m_window; }
    NPObject* createObject(NPP npp, NPClass* cls);
    void post(NPP npp, void (*func)(void*), void* userData);

private:
    struct Ident {
        bool isString;
        std::string name;
        int32_t number;
    };
    struct Queued {
        NPP npp;
        void (*func)(void*);
        void* userData;
    };
    Result finish(bool ok, NPVariant& result);

    EntryPoints m_module;
    NPNetscapeFuncs m_funcs{};
    NPPluginFuncs m_plugin{};
    std::thread::id m_mainThread;
    std::deque<Ident> m_idents;
    std::map<std::string, NPIdentifier> m_stringIds;
    std::map<int32_t, NPIdentifier> m_intIds;
    std::deque<std::unique_ptr<NPP_t>> m_instances;
    std::set<NPP> m_live;
    std::set<NPObject*> m_objects;
    NPObject* m_window = nullptr;
    int m_pluginCallDepth = 0;
    std::string m_lastException;

    mutable std::mutex m_mutex;  // the queue, the violations and the live instances
    std::condition_variable m_posted;
    std::deque<Queued> m_queue;
    std::vector<std::string> m_violations;
};

}  // namespace npbrowser
