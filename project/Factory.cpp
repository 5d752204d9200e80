// The plug-in factory: every entry road of the framework asks for it first.
#include <memory>

#include "FactoryBase.h"
#include "TesmarBrowserPlugin.h"

class PluginFactory : public FB::FactoryBase {
public:
    // Every instance is the same plug-in, whatever MIME type the page used.
    FB::PluginCorePtr createPlugin(const std::string& /*mimetype*/) override {
        return std::make_shared<TesmarBrowserPlugin>();
    }

    void globalPluginInitialize() override {}
    void globalPluginDeinitialize() override {}
};

FB::FactoryBasePtr getFactoryInstance() {
    static std::shared_ptr<PluginFactory> factory = std::make_shared<PluginFactory>();
    return factory;
}
