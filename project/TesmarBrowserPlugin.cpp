/*
 * Tells the browser the plug-in's name and descriptions, creates the object a page scripts, and
 * hands window events to overridable handlers. The descriptions come from one constant text,
 * parsed on first use into a global map that later lookups share. MimeDescriptionTable does not
 * parse by itself, so ParseMimeDescriptions or GetPluginDescription has to run before the table
 * holds anything.
 */
#include "TesmarBrowserPlugin.h"

#include "BrowserHost.h"
#include "PluginInfo.h"
#include "TesmarBrowserPluginAPI.h"

namespace {

// Windows-1251: "application/x-TesmarBrowserPlugin::<description>;"
const char kMimeDescription[] =
    "application/x-TesmarBrowserPlugin::"
    "\xCC\xEE\xE4\xF3\xEB\xFC \xE4\xEB\xFF \xF0\xE0\xE1\xEE\xF2\xFB \xF1 "
    "\xFD\xEB\xE5\xEA\xF2\xF0\xEE\xED\xED\xEE\xE9 \xEF\xEE\xE4\xEF\xE8\xF1\xFC\xFE "
    "\xED\xE0 \xE2\xE5\xE1-\xEF\xEE\xF0\xF2\xE0\xEB\xE0\xF5;";

const char kPluginName[] = "TesmarBrowserPlugin";

std::map<std::string, std::string> g_mimeTable;
bool g_mimeTableBuilt = false;

// Keeps empty parts: "a;b;" gives "a", "b" and "", and a text without the separator comes back as
// one part.
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    for (;;) {
        auto pos = text.find(separator, start);
        parts.push_back(text.substr(start, pos - start));
        if (pos == std::string::npos) return parts;
        start = pos + 1;
    }
}

}  // namespace

void ParseMimeDescriptions() {
    if (g_mimeTableBuilt) return;
    for (const std::string& entry : Split(kMimeDescription, ';')) {
        // The double colon leaves an empty middle field, so the type is field 0 and the
        // description field 2. The empty entry after the closing semicolon has one field and is
        // skipped.
        std::vector<std::string> fields = Split(entry, ':');
        if (fields.size() > 2) g_mimeTable[fields[0]] = fields[2];
    }
    g_mimeTableBuilt = true;
}

const std::map<std::string, std::string>& MimeDescriptionTable() { return g_mimeTable; }

std::string GetPluginDescription(const std::string& mimetype) {
    try {
        ParseMimeDescriptions();
        // A type that is not in the table gives an empty string; the fallback text below is for
        // exceptions.
        return g_mimeTable[mimetype];
    } catch (...) {
        return "Unknown Description";
    }
}

std::string GetPluginName(const std::string& /*mimetype*/) { return kPluginName; }

TesmarBrowserPlugin::~TesmarBrowserPlugin() {
    // The API object may outlive the plug-in in the page's hands; it only holds a weak
    // reference back.
    releaseRootJSAPI();
    if (m_host) m_host->freeRetainedObjects();
}

bool TesmarBrowserPlugin::HandleEvent(FB::PluginEvent* evt, FB::PluginEventSource* src) {
    // Without a source or a window the handlers are skipped and the event counts as unhandled.
    auto* win = src ? src->get_as<FB::PluginWindow>() : nullptr;
    if (evt->validType<FB::MouseDownEvent>())
        return win && onMouseDown(evt->get<FB::MouseDownEvent>(), win);
    if (evt->validType<FB::MouseUpEvent>())
        return win && onMouseUp(evt->get<FB::MouseUpEvent>(), win);
    if (evt->validType<FB::MouseMoveEvent>())
        return win && onMouseMove(evt->get<FB::MouseMoveEvent>(), win);
    if (evt->validType<FB::AttachedEvent>())
        return win && onWindowAttached(evt->get<FB::AttachedEvent>(), win);
    if (evt->validType<FB::DetachedEvent>())
        return win && onWindowDetached(evt->get<FB::DetachedEvent>(), win);
    return false;
}

void TesmarBrowserPlugin::onPluginReady() {}
void TesmarBrowserPlugin::shutdown() {}

FB::JSAPIPtr TesmarBrowserPlugin::createJSAPI() {
    // shared_from_this needs the instance to be owned by a shared_ptr already, so this cannot run
    // from the constructor.
    auto self = std::dynamic_pointer_cast<TesmarBrowserPlugin>(shared_from_this());
    return std::make_shared<TesmarBrowserPluginAPI>(self, m_host);
}

bool TesmarBrowserPlugin::onMouseDown(FB::MouseDownEvent*, FB::PluginWindow*) { return false; }
bool TesmarBrowserPlugin::onMouseUp(FB::MouseUpEvent*, FB::PluginWindow*) { return false; }
bool TesmarBrowserPlugin::onMouseMove(FB::MouseMoveEvent*, FB::PluginWindow*) { return false; }
bool TesmarBrowserPlugin::onWindowAttached(FB::AttachedEvent*, FB::PluginWindow*) { return false; }
bool TesmarBrowserPlugin::onWindowDetached(FB::DetachedEvent*, FB::PluginWindow*) { return false; }
