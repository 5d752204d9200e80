// The plug-in's identity, defined by the plug-in and asked for by the framework when it
// answers a browser's questions.
#pragma once

#include <string>

std::string GetPluginName(const std::string& mimetype);
std::string GetPluginDescription(const std::string& mimetype);
