// One NPAPI instance: the framework's plug-in object, its browser host and the scriptable
// object the page reaches.
#pragma once

#include <npfunctions.h>

#include <memory>
#include <string>

#include "APITypes.h"
#include "variant.h"

namespace FB {
namespace Npapi {

class NpapiBrowserHost;

class NpapiPlugin {
public:
    NpapiPlugin(NPP npp, const std::string& mimetype, const FB::VariantMap& params);
    NpapiPlugin(const NpapiPlugin&) = delete;
    NpapiPlugin& operator=(const NpapiPlugin&) = delete;
    ~NpapiPlugin();

    // The same object on every request; the reference returned is the caller's.
    NPObject* getScriptableObject();
    const std::string& name() const { return m_name; }
    const std::string& description() const { return m_description; }

private:
    std::shared_ptr<NpapiBrowserHost> m_host;
    FB::PluginCorePtr m_plugin;
    NPObject* m_root = nullptr;  // our own reference
    std::string m_name;
    std::string m_description;  // UTF-8
};

// What the browser is told about the plug-in for a MIME type; the description as UTF-8.
std::string PluginName(const std::string& mimetype);
std::string PluginDescription(const std::string& mimetype);

}  // namespace Npapi
}  // namespace FB
