/*
 * Ties one browser instance to one framework plug-in: the constructor makes the host and the
 * plug-in, the destructor takes both down in a fixed order. The page's object is made on the first
 * request and kept in m_root for later ones. Name and description come from the factory by MIME
 * type.
 */
#include "NpapiPlugin.h"

#include <windows.h>

#include <stdexcept>
#include <vector>

#include "FactoryBase.h"
#include "NPJavascriptObject.h"
#include "NpapiBrowserHost.h"
#include "PluginCore.h"

namespace FB {
namespace Npapi {

std::string PluginName(const std::string& mimetype) {
    return getFactoryInstance()->getPluginName(mimetype);
}

// The plug-in's description is ANSI text, as a Windows browser would read it; browsers on
// Linux read UTF-8.
std::string PluginDescription(const std::string& mimetype) {
    std::string ansi = getFactoryInstance()->getPluginDescription(mimetype);
    if (ansi.empty()) return ansi;
    // This call only measures; with an explicit source length no terminating zero is counted. In
    // code page 1252 the byte E9 gives length 1 and ends as UTF-8 C3 A9.
    int length =
        MultiByteToWideChar(CP_ACP, 0, ansi.data(), static_cast<int>(ansi.size()), nullptr, 0);
    if (length <= 0) return std::string();
    std::vector<WCHAR> wide(static_cast<size_t>(length));
    MultiByteToWideChar(CP_ACP, 0, ansi.data(), static_cast<int>(ansi.size()), wide.data(), length);
    return FB::wstring_to_utf8(std::wstring(wide.data(), wide.size()));
}

NpapiPlugin::NpapiPlugin(NPP npp, const std::string& mimetype, const FB::VariantMap& params)
    : m_host(NpapiBrowserHost::create(npp)),
      m_plugin(getFactoryInstance()->createPlugin(mimetype)),
      m_name(PluginName(mimetype)),
      m_description(PluginDescription(mimetype)) {
    if (!m_plugin) throw std::runtime_error("The factory made no plug-in");
    // The host must be set before setParams and setReady run.
    m_plugin->SetHost(m_host);
    m_plugin->setParams(params);
    m_plugin->setReady();
}

NpapiPlugin::~NpapiPlugin() {
    try {
        m_plugin->shutdown();
    } catch (...) {
        // The instance goes away regardless.
    }
    if (m_root) Browser().releaseobject(m_root);
    m_host->shutdown();
    // Our plug-in reference outlasts the host's shutdown, which still runs queued calls.
    m_plugin.reset();
}

NPObject* NpapiPlugin::getScriptableObject() {
    if (!m_root) {
        FB::JSAPIPtr api = m_plugin->getRootJSAPI();
        if (!api) throw std::runtime_error("The plug-in has no scriptable object");
        m_root = NPJavascriptObject::create(m_host, api);
    }
    // Adds a reference for the caller; the one in m_root stays ours until the destructor.
    return Browser().retainobject(m_root);
}

}  // namespace Npapi
}  // namespace FB
