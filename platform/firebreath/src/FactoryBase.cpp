/*
 * Answers for a plug-in's name and description by passing the MIME type on to functions of the
 * global namespace.
 */
#include "FactoryBase.h"

#include "PluginInfo.h"

namespace FB {

std::string FactoryBase::getPluginName(const std::string& mimetype) {
    return ::GetPluginName(mimetype);
}

std::string FactoryBase::getPluginDescription(const std::string& mimetype) {
    return ::GetPluginDescription(mimetype);
}

}  // namespace FB
