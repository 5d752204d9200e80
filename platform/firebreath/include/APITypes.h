// Shared type names of the plug-in framework.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace FB {

// The longest text a page's script can hold (V8's strings stop at 2^29 - 24 UTF-16 code
// units): no road can hand the page a longer one.
constexpr std::size_t kMaxPageText = (std::size_t{1} << 29) - 24;

class variant;
class JSAPI;
class JSObject;
class BrowserHost;
class PluginCore;
class FactoryBase;
class PluginWindow;
class PluginEventSink;
class PluginEventSource;

using VariantMap = std::map<std::string, variant>;
using VariantList = std::vector<variant>;
using StringList = std::vector<std::string>;

using JSAPIPtr = std::shared_ptr<JSAPI>;
using JSAPIWeakPtr = std::weak_ptr<JSAPI>;
using JSObjectPtr = std::shared_ptr<JSObject>;
using BrowserHostPtr = std::shared_ptr<BrowserHost>;
using BrowserHostWeakPtr = std::weak_ptr<BrowserHost>;
using PluginCorePtr = std::shared_ptr<PluginCore>;
using FactoryBasePtr = std::shared_ptr<FactoryBase>;
using PluginEventSinkPtr = std::shared_ptr<PluginEventSink>;

// The script's null and undefined values.
struct FBNull {
    bool operator<(const FBNull&) const { return false; }
};
struct FBVoid {
    bool operator<(const FBVoid&) const { return false; }
};

using CallMethodFunctor = std::function<variant(const VariantList&)>;
using GetPropFunctor = std::function<variant()>;
using SetPropFunctor = std::function<void(const variant&)>;

struct PropertyFunctors {
    GetPropFunctor get;
    SetPropFunctor set;
};

}  // namespace FB
