#include "WyrmColony.h"

#include <windows.h>

#include <algorithm>
#include <cmath>

#include "FactoryBase.h"
#include "JSAPI.h"
#include "JSExceptions.h"
#include "PluginCore.h"
#include "WyrmBrowserHost.h"
#include "WyrmJson.h"

namespace FB {
namespace FireWyrm {

const std::vector<std::string>& PluginMimeTypes() {
    static const std::vector<std::string> types{FBSTRING_MIMEType};
    return types;
}

uint32_t IdOf(const variant& value, const char* what) {
    double id = -1;
    if (value.is_of_type<int>()) id = value.cast<int>();
    if (value.is_of_type<double>()) id = value.cast<double>();
    double whole;
    if (!(id >= 0 && id <= 4294967295.0 && std::modf(id, &whole) == 0.0))
        throw WyrmError(ErrorKind::kInvalidId, std::string("Bad ") + what);
    return static_cast<uint32_t>(id);
}

WyrmColony::WyrmColony(const FWHostFuncs& funcs) : m_funcs(funcs) {}

WyrmColony::~WyrmColony() { shutdown(); }

namespace {

// The plug-in's description is Windows-1251 text; JSON carries UTF-8.
std::string AnsiToUtf8(const std::string& text) {
    if (text.empty()) return text;
    int n = MultiByteToWideChar(1251, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0) return ValidUtf8(text);
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(1251, 0, text.data(), static_cast<int>(text.size()), &wide[0], n);
    return wstring_to_utf8(wide);
}

void CheckArity(const VariantList& command, size_t size) {
    if (command.size() != size)
        throw WyrmError(ErrorKind::kBadCommand, command[0].cast<std::string>() + " takes " +
                                                    std::to_string(size - 1) + " arguments");
}

std::string NameOf(const variant& value) {
    if (!value.is_of_type<std::string>())
        throw WyrmError(ErrorKind::kBadCommand, "A member name is a string");
    return value.cast<std::string>();
}

}  // namespace

std::string WyrmColony::pluginInfo() const {
    FactoryBasePtr factory = getFactoryInstance();
    const std::string& mimetype = PluginMimeTypes().front();
    VariantList types(PluginMimeTypes().begin(), PluginMimeTypes().end());
    VariantMap info{{"name", factory->getPluginName(mimetype)},
                    {"description", AnsiToUtf8(factory->getPluginDescription(mimetype))},
                    {"product", FBSTRING_ProductName},
                    {"vendor", FBSTRING_CompanyName},
                    {"version", FBSTRING_PLUGIN_VERSION},
                    {"mimetypes", std::move(types)}};
    return ToJsonText(info);
}

void WyrmColony::answer(uint32_t cmdId, const variant& answer) {
    JsonMessage text(answer);
    m_funcs.cmdCallback(0, cmdId, &text);
}

void WyrmColony::onCommand(uint32_t cmdId, const char* msg, size_t length) {
    variant result;
    try {
        variant command = ParseJson(msg, length);
        result = SuccessAnswer(dispatch(command));
    } catch (const WyrmError& e) {
        result = ErrorAnswer(e.kind, e.what());
    } catch (const script_error& e) {
        result = ErrorAnswer(ErrorKind::kScriptError, e.what());
    } catch (const std::exception& e) {
        result = ErrorAnswer(ErrorKind::kException, e.what());
    } catch (...) {
        result = ErrorAnswer(ErrorKind::kException, "Unknown error");
    }
    answer(cmdId, result);
}

void WyrmColony::onAnswer(uint32_t cmdId, const char* msg, size_t length) {
    auto it = m_pending.find(cmdId);
    if (it == m_pending.end()) return;  // not ours, or given up
    AnswerHandler handler = std::move(it->second);
    m_pending.erase(it);
    variant answer;
    try {
        answer = ParseJson(msg, length);
    } catch (const WyrmError& e) {
        answer = ErrorAnswer(e.kind, e.what());
    }
    handler(std::move(answer));
}

WyrmColony::Spawn& WyrmColony::spawnOf(const variant& id) {
    uint32_t spawnId = IdOf(id, "spawnId");
    auto it = m_spawns.find(spawnId);
    if (it == m_spawns.end())
        throw WyrmError(ErrorKind::kInvalidId, "No spawn " + std::to_string(spawnId));
    return it->second;
}

variant WyrmColony::newSpawn(VariantList& command) {
    CheckArity(command, 3);
    if (!command[1].is_of_type<std::string>())
        throw WyrmError(ErrorKind::kBadCommand, "A MIME type is a string");
    const std::string mimetype = command[1].cast<std::string>();
    const auto& types = PluginMimeTypes();
    if (std::find(types.begin(), types.end(), mimetype) == types.end())
        throw WyrmError(ErrorKind::kBadCommand, "Unknown MIME type " + mimetype);
    if (!command[2].is_of_type<VariantMap>())
        throw WyrmError(ErrorKind::kBadCommand, "The parameters are an object");

    uint32_t id = m_nextSpawnId++;
    auto host = std::make_shared<WyrmBrowserHost>(shared_from_this(), id);
    VariantMap params = command[2].take<VariantMap>();
    for (auto& entry : params) entry.second = host->fromWire(std::move(entry.second));

    FactoryBasePtr factory = getFactoryInstance();
    PluginCorePtr plugin = factory->createPlugin(mimetype);
    if (!plugin) throw WyrmError(ErrorKind::kException, "The factory made no plug-in");
    host->setPlugin(plugin);
    plugin->SetHost(host);
    plugin->setParams(params);
    plugin->setReady();
    m_spawns[id] = Spawn{plugin, host};
    return static_cast<int>(id);
}

void WyrmColony::destroySpawn(Spawn& spawn) {
    spawn.plugin->shutdown();
    spawn.host->shutdown();
}

variant WyrmColony::dispatch(variant& message) {
    if (!message.is_of_type<VariantList>())
        throw WyrmError(ErrorKind::kBadCommand, "A command is an array that starts with its name");
    VariantList command = message.take<VariantList>();
    if (command.empty() || !command[0].is_of_type<std::string>())
        throw WyrmError(ErrorKind::kBadCommand, "A command is an array that starts with its name");
    const std::string name = command[0].cast<std::string>();
    if (name == "New") return newSpawn(command);
    static const std::vector<std::string> known{"Destroy", "Enum",   "GetP",  "SetP",
                                                "DelP",    "Invoke", "RelObj"};
    if (std::find(known.begin(), known.end(), name) == known.end())
        throw WyrmError(ErrorKind::kUnknownCommand, "Unknown command " + name);
    if (command.size() < 2) throw WyrmError(ErrorKind::kBadCommand, name + " needs a spawn id");

    if (name == "Destroy") {
        CheckArity(command, 2);
        uint32_t id = IdOf(command[1], "spawnId");
        Spawn spawn = spawnOf(command[1]);  // kept until the end of this command
        m_spawns.erase(id);
        destroySpawn(spawn);
        return variant(nullptr);
    }

    // Held for the whole call: a nested command may destroy the spawn or release the object.
    Spawn spawn = spawnOf(command[1]);
    WyrmBrowserHost& host = *spawn.host;
    if (command.size() < 3) throw WyrmError(ErrorKind::kBadCommand, name + " needs an object id");
    uint32_t objId = IdOf(command[2], "objId");
    if (name == "RelObj") {
        CheckArity(command, 3);
        host.releaseLocalObject(objId);
        return variant(nullptr);
    }
    JSAPIPtr obj = host.localObject(objId);
    if (name == "Enum") {
        CheckArity(command, 3);
        VariantList names;
        for (const std::string& member : obj->getMemberNames()) names.push_back(member);
        return host.toWire(names);
    }
    if (name == "GetP") {
        CheckArity(command, 4);
        return host.toWire(obj->GetProperty(NameOf(command[3])));
    }
    if (name == "SetP") {
        CheckArity(command, 5);
        std::string member = NameOf(command[3]);
        obj->SetProperty(member, host.fromWire(std::move(command[4])));
        return variant(nullptr);
    }
    if (name == "DelP") {
        CheckArity(command, 4);
        obj->RemoveProperty(NameOf(command[3]));
        return variant(nullptr);
    }
    // Invoke
    CheckArity(command, 5);
    std::string member = NameOf(command[3]);
    if (!command[4].is_of_type<VariantList>())
        throw WyrmError(ErrorKind::kBadCommand, "The arguments are an array");
    VariantList args = command[4].take<VariantList>();
    for (variant& arg : args) arg = host.fromWire(std::move(arg));
    return host.toWire(obj->Invoke(member, args));
}

void WyrmColony::destroyAll() {
    std::map<uint32_t, Spawn> spawns;
    spawns.swap(m_spawns);
    for (auto& entry : spawns) destroySpawn(entry.second);
}

void WyrmColony::shutdown() {
    if (m_shutDown.exchange(true)) return;
    destroyAll();
    std::map<uint32_t, AnswerHandler> pending;
    pending.swap(m_pending);
}

uint32_t WyrmColony::sendToPage(const variant& command, AnswerHandler onAnswer) {
    if (m_shutDown) return 0;
    uint32_t id = m_nextCmdId++;
    if (m_nextCmdId == 0) m_nextCmdId = 1;
    m_pending[id] = std::move(onAnswer);
    JsonMessage text(command);
    m_funcs.call(0, id, &text);
    return id;
}

void WyrmColony::forgetCommand(uint32_t cmdId) { m_pending.erase(cmdId); }

namespace {
int CallDone(void* ctx) { return (*static_cast<const std::function<bool()>*>(ctx))() ? 1 : 0; }
}  // namespace

namespace {
constexpr int kMaxNesting = 32;
}

void WyrmColony::checkNesting() const {
    if (m_nesting >= kMaxNesting) throw script_error("Too many calls are waiting for the page");
}

bool WyrmColony::runNested(const std::function<bool()>& done) {
    if (done()) return true;
    checkNesting();
    ++m_nesting;
    int result = m_funcs.runNestedLoop(&CallDone, const_cast<std::function<bool()>*>(&done));
    --m_nesting;
    return result != 0;
}

}  // namespace FireWyrm
}  // namespace FB
