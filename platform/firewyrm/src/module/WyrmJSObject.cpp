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

VariantList WyrmJSObject::command(const char* name) const {
    std::shared_ptr<WyrmBrowserHost> host = m_wyrmHost.lock();
    return VariantList{name, host ? host->spawnId() : 0u, m_objId};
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
    VariantList cmd = command("GetP");
    cmd.push_back(propertyName);
    return call([cmd](WyrmBrowserHost&) { return cmd; });
}

void WyrmJSObject::SetProperty(const std::string& propertyName, const variant& value) {
    VariantList cmd = command("SetP");
    cmd.push_back(propertyName);
    call([cmd, value](WyrmBrowserHost& host) {
        VariantList full = cmd;
        full.push_back(host.toWire(value));
        return full;
    });
}

void WyrmJSObject::RemoveProperty(const std::string& propertyName) {
    VariantList cmd = command("DelP");
    cmd.push_back(propertyName);
    call([cmd](WyrmBrowserHost&) { return cmd; });
}

namespace {
VariantList InvokeCommand(VariantList cmd, WyrmBrowserHost& host, const std::string& methodName,
                          const VariantList& args) {
    cmd.push_back(methodName);
    VariantList list;
    list.reserve(args.size());
    for (const variant& arg : args) list.push_back(host.toWire(arg));
    cmd.push_back(std::move(list));
    return cmd;
}

// What an argument takes in the command at most, in a page's string: its JSON text, and
// room for the tag around a value sent by value, a reference or bytes.
size_t PageLengthOf(const variant& arg) {
    constexpr size_t kTag = 64;
    if (arg.is_of_type<std::vector<unsigned char>>())
        return kTag + (arg.cast<std::vector<unsigned char>>().size() + 2) / 3 * 4;
    if (arg.is_of_type<JSAPIPtr>() || arg.is_of_type<JSObjectPtr>()) return kTag;
    return kTag + PageTextLength(arg);
}

// A page cannot put together a message longer than its longest string: such a call fails
// here, on the caller's thread, instead of never arriving.
void CheckFitsThePage(const std::string& methodName, const VariantList& args) {
    constexpr size_t kCommand = 64;
    size_t length = kCommand + methodName.size();
    for (const variant& arg : args) length += PageLengthOf(arg);
    if (length > kMaxPageText)
        throw std::length_error("The data is too large: a message to the page takes at most " +
                                std::to_string(kMaxPageText) + " characters");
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
    CheckFitsThePage(methodName, args);
    auto self = std::static_pointer_cast<WyrmJSObject>(shared_from_this());
    host->ScheduleOnMainThread(self, [self, methodName, args] {
        std::shared_ptr<WyrmBrowserHost> host = self->m_wyrmHost.lock();
        if (!host) return;
        try {
            host->callPageAsync(InvokeCommand(self->command("Invoke"), *host, methodName, args),
                                [](variant&&) {});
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
        VariantList cmd = self->command("GetP");
        cmd.push_back(propertyName);
        std::weak_ptr<WyrmBrowserHost> weakHost = host;
        host->callPageAsync(cmd, [weakHost, onValue, onError](variant&& answer) {
            std::shared_ptr<WyrmBrowserHost> host = weakHost.lock();
            if (!host) return;
            variant value;
            std::exception_ptr error;
            try {
                value = host->resultOf(std::move(answer));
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
