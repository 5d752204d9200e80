#include "WyrmJSObject.h"

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "JSExceptions.h"
#include "WyrmBrowserHost.h"
#include "WyrmJson.h"

namespace FB {
namespace FireWyrm {

WyrmJSObject::WyrmJSObject(const std::shared_ptr<WyrmBrowserHost>& host, uint32_t objId)
    : JSObject(host), m_wyrmHost(host), m_objId(objId) {}

WyrmJSObject::~WyrmJSObject() {
    if (std::shared_ptr<WyrmBrowserHost> host = m_wyrmHost.lock()) host->releasePageObject(m_objId);
}

Json::Value WyrmJSObject::command(const char* name) const {
    Json::Value cmd(Json::arrayValue);
    cmd.append(name);
    std::shared_ptr<WyrmBrowserHost> host = m_wyrmHost.lock();
    cmd.append(host ? host->spawnId() : 0);
    cmd.append(m_objId);
    return cmd;
}

// A worker waits for its own answer only: the main thread sends the command and goes on
// serving, and the answer, when it arrives, releases the worker.
variant WyrmJSObject::call(CommandBuilder build) const {
    std::shared_ptr<WyrmBrowserHost> host = m_wyrmHost.lock();
    if (!host) throw script_error("Shutting down");
    if (host->isMainThread()) return host->resultOf(host->callPage(build(*host)));
    std::weak_ptr<WyrmBrowserHost> weakHost = host;
    return host->AwaitOnMainThread(
        [weakHost, build = std::move(build)](const MainThreadReplyPtr& reply) {
            std::shared_ptr<WyrmBrowserHost> host = weakHost.lock();
            if (!host) throw script_error("Shutting down");
            host->callPage(build(*host), reply);
        });
}

void WyrmJSObject::getMemberNames(std::vector<std::string>& nameVector) const {
    variant names = call([cmd = command("Enum")](WyrmBrowserHost&) { return cmd; });
    if (!names.is_of_type<VariantList>()) throw script_error("The page listed no member names");
    for (const variant& name : names.cast<VariantList>())
        nameVector.push_back(name.convert_cast<std::string>());
}

size_t WyrmJSObject::getMemberCount() const { return getMemberNames().size(); }

bool WyrmJSObject::HasMethod(const std::string& methodName) const {
    return HasProperty(methodName);
}

bool WyrmJSObject::HasProperty(const std::string& propertyName) const {
    std::vector<std::string> names = getMemberNames();
    return std::find(names.begin(), names.end(), propertyName) != names.end();
}

variant WyrmJSObject::GetProperty(const std::string& propertyName) {
    Json::Value cmd = command("GetP");
    cmd.append(propertyName);
    return call([cmd](WyrmBrowserHost&) { return cmd; });
}

void WyrmJSObject::SetProperty(const std::string& propertyName, const variant& value) {
    Json::Value cmd = command("SetP");
    cmd.append(propertyName);
    call([cmd, value](WyrmBrowserHost& host) {
        Json::Value full = cmd;
        full.append(host.toWire(value));
        return full;
    });
}

void WyrmJSObject::RemoveProperty(const std::string& propertyName) {
    Json::Value cmd = command("DelP");
    cmd.append(propertyName);
    call([cmd](WyrmBrowserHost&) { return cmd; });
}

namespace {
Json::Value InvokeCommand(Json::Value cmd, WyrmBrowserHost& host, const std::string& methodName,
                          const VariantList& args) {
    cmd.append(methodName);
    Json::Value list(Json::arrayValue);
    for (const variant& arg : args) list.append(host.toWire(arg));
    cmd.append(list);
    return cmd;
}
}  // namespace

variant WyrmJSObject::Invoke(const std::string& methodName, const VariantList& args) {
    return call([cmd = command("Invoke"), methodName, args](WyrmBrowserHost& host) {
        return InvokeCommand(cmd, host, methodName, args);
    });
}

// The answer is not waited for: the page's function runs later, and what it throws stays
// in the page.
void WyrmJSObject::InvokeAsync(const std::string& methodName, const VariantList& args) {
    std::shared_ptr<WyrmBrowserHost> host = m_wyrmHost.lock();
    if (!host) throw std::runtime_error("Cannot invoke asynchronously");
    auto self = std::static_pointer_cast<WyrmJSObject>(shared_from_this());
    host->ScheduleOnMainThread(self, [self, methodName, args] {
        std::shared_ptr<WyrmBrowserHost> host = self->m_wyrmHost.lock();
        if (!host) return;
        try {
            host->callPageAsync(InvokeCommand(self->command("Invoke"), *host, methodName, args),
                                [](const Json::Value&) {});
        } catch (const std::exception&) {
            // An argument that cannot travel: the call is dropped like a failed page call.
        }
    });
}

// The answer arrives on the main thread; the handlers run on a thread of their own so that
// what they go on to do (a continuation that signs, say) never holds up the main thread.
void WyrmJSObject::GetPropertyAsync(const std::string& propertyName, ValueHandler onValue,
                                    ErrorHandler onError) {
    std::shared_ptr<WyrmBrowserHost> host = m_wyrmHost.lock();
    if (!host) throw std::runtime_error("Browser not available");
    auto self = std::static_pointer_cast<WyrmJSObject>(shared_from_this());
    bool queued = host->ScheduleOnMainThread(self, [self, propertyName, onValue, onError] {
        std::shared_ptr<WyrmBrowserHost> host = self->m_wyrmHost.lock();
        if (!host) return;
        Json::Value cmd = self->command("GetP");
        cmd.append(propertyName);
        std::weak_ptr<WyrmBrowserHost> weakHost = host;
        host->callPageAsync(cmd, [weakHost, onValue, onError](const Json::Value& answer) {
            std::shared_ptr<WyrmBrowserHost> host = weakHost.lock();
            if (!host) return;
            variant value;
            std::exception_ptr error;
            try {
                value = host->resultOf(answer);
            } catch (...) {
                error = std::current_exception();
            }
            auto deliver = [value, error, onValue, onError] {
                try {
                    if (error)
                        onError(error);
                    else
                        onValue(value);
                } catch (...) {
                    // The handlers own their failures.
                }
            };
            try {
                std::thread(deliver).detach();
            } catch (const std::system_error&) {
                deliver();
            }
        });
    });
    if (!queued) onError(std::make_exception_ptr(std::runtime_error("Browser not available")));
}

}  // namespace FireWyrm
}  // namespace FB
