// The module's exports and the instance functions the browser calls through the table.
#include <npfunctions.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <string>

#include "FactoryBase.h"
#include "NpapiBrowser.h"
#include "NpapiPlugin.h"

using FB::Npapi::Browser;
using FB::Npapi::NpapiPlugin;

namespace {

// The build has to define NPAPI_MIME_TYPE as a string literal, since it initializes an array.
const char kMimeType[] = NPAPI_MIME_TYPE;

// True from a successful globalPluginInitialize until NP_Shutdown. NPP_New refuses instances while
// it is false, and repeated NP_Initialize or NP_Shutdown calls use it to leave the factory alone.
bool g_initialized = false;

// Null for a null instance and also after NPP_Destroy, which clears pdata, so callers need a
// single test for both.
NpapiPlugin* PluginOf(NPP instance) {
    return instance ? static_cast<NpapiPlugin*>(instance->pdata) : nullptr;
}

// The browser keeps the pointer it is given, so each text lives as long as the module.
const std::string& ModuleName() {
    // Computed on the first call and kept. A throw is caught because the callers answer a C
    // interface; the empty result is kept too, so the lookup is not tried again.
    static const std::string name = [] {
        try {
            return FB::Npapi::PluginName(kMimeType);
        } catch (...) {
            return std::string();
        }
    }();
    return name;
}

const std::string& ModuleDescription() {
    static const std::string description = [] {
        try {
            return FB::Npapi::PluginDescription(kMimeType);
        } catch (...) {
            return std::string();
        }
    }();
    return description;
}

// Callers must have checked that value is not null and that variable is one of the two texts:
// anything but the name is answered with the description. Without a plug-in the module-wide text
// is used.
NPError NameOrDescription(NpapiPlugin* plugin, NPPVariable variable, void* value) {
    const std::string& text = variable == NPPVpluginNameString
                                  ? (plugin ? plugin->name() : ModuleName())
                                  : (plugin ? plugin->description() : ModuleDescription());
    *static_cast<const char**>(value) = text.c_str();
    return NPERR_NO_ERROR;
}

NPError NPP_New(NPMIMEType pluginType, NPP instance, uint16_t, int16_t argc, char* argn[],
                char* argv[], NPSavedData*) {
    if (!instance) return NPERR_INVALID_INSTANCE_ERROR;
    if (!g_initialized) return NPERR_GENERIC_ERROR;
    FB::VariantMap params;
    // A null argn gives no parameters, an entry without a name is skipped, and a missing value
    // becomes an empty string. For the names "a", null, "b" with values "1", "x", null the map
    // gets a = "1" and b = "".
    for (int16_t i = 0; argn && i < argc; ++i) {
        if (!argn[i]) continue;
        params[argn[i]] = std::string(argv && argv[i] ? argv[i] : "");
    }
    try {
        // pdata is the owner of the object until NPP_Destroy deletes it. If the constructor
        // throws, pdata is not assigned.
        instance->pdata = new NpapiPlugin(instance, pluginType ? pluginType : "", params);
    } catch (const std::bad_alloc&) {
        return NPERR_OUT_OF_MEMORY_ERROR;
    } catch (...) {
        return NPERR_GENERIC_ERROR;
    }
    return NPERR_NO_ERROR;
}

NPError NPP_Destroy(NPP instance, NPSavedData** save) {
    NpapiPlugin* plugin = PluginOf(instance);
    if (!plugin) return NPERR_INVALID_INSTANCE_ERROR;
    if (save) *save = nullptr;
    // Cleared before the delete, so a browser call that arrives while the destructor runs finds no
    // plug-in instead of a half-destroyed one.
    instance->pdata = nullptr;
    delete plugin;
    return NPERR_NO_ERROR;
}

NPError NPP_SetWindow(NPP instance, NPWindow*) {
    // The plug-in draws nothing; its members find no window.
    return PluginOf(instance) ? NPERR_NO_ERROR : NPERR_INVALID_INSTANCE_ERROR;
}

// With each stream refused here, the stream functions below are just there to fill their table
// slots.
NPError NPP_NewStream(NPP, NPMIMEType, NPStream*, NPBool, uint16_t*) {
    return NPERR_GENERIC_ERROR;  // the plug-in reads no streams
}
NPError NPP_DestroyStream(NPP, NPStream*, NPReason) { return NPERR_NO_ERROR; }
void NPP_StreamAsFile(NPP, NPStream*, const char*) {}
int32_t NPP_WriteReady(NPP, NPStream*) { return 0; }
int32_t NPP_Write(NPP, NPStream*, int32_t, int32_t, void*) { return -1; }
void NPP_Print(NPP, NPPrint*) {}
int16_t NPP_HandleEvent(NPP, void*) { return 0; }
void NPP_URLNotify(NPP, const char*, NPReason, void*) {}
NPError NPP_SetValue(NPP, NPNVariable, void*) { return NPERR_GENERIC_ERROR; }

NPError NPP_GetValue(NPP instance, NPPVariable variable, void* value) {
    if (!value) return NPERR_INVALID_PARAM;
    NpapiPlugin* plugin = PluginOf(instance);
    // Some browsers ask for the name without an instance.
    if (variable == NPPVpluginNameString || variable == NPPVpluginDescriptionString)
        return NameOrDescription(plugin, variable, value);
    // Checked after the two texts, because those can be answered without an instance and
    // everything below cannot.
    if (!plugin) return NPERR_INVALID_INSTANCE_ERROR;
    switch (variable) {
        // By NPAPI convention the browser releases the object it receives here. Exceptions are
        // turned into error codes, as none may pass into the browser's code.
        case NPPVpluginScriptableNPObject:
            try {
                *static_cast<NPObject**>(value) = plugin->getScriptableObject();
            } catch (const std::bad_alloc&) {
                return NPERR_OUT_OF_MEMORY_ERROR;
            } catch (...) {
                return NPERR_GENERIC_ERROR;
            }
            return NPERR_NO_ERROR;
        case NPPVpluginNeedsXEmbed:
            // A windowed plug-in on X11 is embedded with XEmbed in every browser that still
            // offers windows.
            *static_cast<NPBool*>(value) = 1;
            return NPERR_NO_ERROR;
        default:
            return NPERR_INVALID_PARAM;
    }
}

// Fills as much of the browser's table as it has room for; it must at least reach getvalue.
NPError FillPluginFuncs(NPPluginFuncs* pFuncs) {
    if (!pFuncs) return NPERR_INVALID_FUNCTABLE_ERROR;
    // With 8-byte pointers getvalue ends at byte 112, so a size of 111 is refused and 112 is
    // enough, though without setvalue.
    if (pFuncs->size < offsetof(NPPluginFuncs, getvalue) + sizeof(pFuncs->getvalue))
        return NPERR_INVALID_FUNCTABLE_ERROR;
    // Zeroed first, so slots not set below, such as javaClass, reach the browser as null.
    NPPluginFuncs funcs{};
    funcs.version = (NP_VERSION_MAJOR << 8) | NP_VERSION_MINOR;
    funcs.newp = &NPP_New;
    funcs.destroy = &NPP_Destroy;
    funcs.setwindow = &NPP_SetWindow;
    funcs.newstream = &NPP_NewStream;
    funcs.destroystream = &NPP_DestroyStream;
    funcs.asfile = &NPP_StreamAsFile;
    funcs.writeready = &NPP_WriteReady;
    funcs.write = &NPP_Write;
    funcs.print = &NPP_Print;
    funcs.event = &NPP_HandleEvent;
    funcs.urlnotify = &NPP_URLNotify;
    funcs.getvalue = &NPP_GetValue;
    funcs.setvalue = &NPP_SetValue;
    // The smaller of both sizes: a browser offering 112 bytes gets no setvalue, and one offering
    // 200 gets 120 with the rest left as it was.
    size_t size = std::min<size_t>(pFuncs->size, sizeof funcs);
    // Has to be set before the copy, which overwrites the browser's own size with this one.
    funcs.size = static_cast<uint16_t>(size);
    std::memcpy(pFuncs, &funcs, size);
    return NPERR_NO_ERROR;
}

}  // namespace

extern "C" {

NP_EXPORT NPError NP_GetEntryPoints(NPPluginFuncs* pFuncs) { return FillPluginFuncs(pFuncs); }

// Unix browsers pass their table for the plug-in's functions here; others pass null and
// asked NP_GetEntryPoints before.
NP_EXPORT NPError NP_Initialize(NPNetscapeFuncs* bFuncs, NPPluginFuncs* pFuncs) {
    // Runs on every call, even when already initialized, so a repeated NP_Initialize still takes
    // the new browser table and fills pFuncs again.
    NPError error = FB::Npapi::SetBrowserFuncs(bFuncs);
    if (error != NPERR_NO_ERROR) return error;
    if (pFuncs) {
        error = FillPluginFuncs(pFuncs);
        if (error != NPERR_NO_ERROR) return error;
    }
    if (g_initialized) return NPERR_NO_ERROR;
    try {
        getFactoryInstance()->globalPluginInitialize();
    } catch (...) {
        // g_initialized stays false, so NPP_New keeps refusing and a later NP_Initialize tries the
        // factory again.
        return NPERR_MODULE_LOAD_FAILED_ERROR;
    }
    g_initialized = true;
    return NPERR_NO_ERROR;
}

NP_EXPORT NPError NP_Shutdown(void) {
    if (!g_initialized) return NPERR_NO_ERROR;
    // Cleared first: even if the factory throws, no new instances are accepted and a second
    // shutdown does not call it again.
    g_initialized = false;
    try {
        getFactoryInstance()->globalPluginDeinitialize();
    } catch (...) {
        return NPERR_GENERIC_ERROR;
    }
    return NPERR_NO_ERROR;
}

NP_EXPORT const char* NP_GetMIMEDescription(void) {
    // The format is type:extensions:description. The extensions are left empty, hence the two
    // colons: type "a/b" with description "Text" gives "a/b::Text". Static, because the browser
    // gets a pointer into it.
    static const std::string text = std::string(kMimeType) + "::" + ModuleDescription();
    return text.c_str();
}

NP_EXPORT NPError NP_GetValue(void*, NPPVariable variable, void* value) {
    if (!value) return NPERR_INVALID_PARAM;
    // Needed before the call below, which would answer any other variable with the description.
    if (variable != NPPVpluginNameString && variable != NPPVpluginDescriptionString)
        return NPERR_INVALID_PARAM;
    return NameOrDescription(nullptr, variable, value);
}

}  // extern "C"
