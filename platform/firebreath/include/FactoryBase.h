// The factory through which every entry road creates plug-in instances.
#pragma once

#include <string>

#include "APITypes.h"

namespace FB {

class FactoryBase : public std::enable_shared_from_this<FactoryBase> {
public:
    virtual ~FactoryBase() = default;

    virtual PluginCorePtr createPlugin(const std::string& mimetype) = 0;
    virtual void globalPluginInitialize() {}
    virtual void globalPluginDeinitialize() {}

    // What the browser is told about the plug-in; asked of the plug-in's identity functions.
    virtual std::string getPluginName(const std::string& mimetype);
    virtual std::string getPluginDescription(const std::string& mimetype);
};

}  // namespace FB

// The plug-in's single factory; defined by the plug-in, asked for by every entry road.
FB::FactoryBasePtr getFactoryInstance();
