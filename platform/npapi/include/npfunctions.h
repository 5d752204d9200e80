// NPAPI: the browser's and the plug-in's function tables and the module's entry points
// (written from the public NPAPI reference).
#pragma once

#include "npapi.h"
#include "npruntime.h"

#ifdef __cplusplus
extern "C" {
#endif

// The plug-in's side, called by the browser.
typedef NPError (*NPP_NewProcPtr)(NPMIMEType pluginType, NPP instance, uint16_t mode, int16_t argc,
                                  char* argn[], char* argv[], NPSavedData* saved);
// save is an out-parameter: the plug-in may leave an NPSavedData there, which the browser can hand
// to a later NPP_New. The implementation in EntryPoints.cpp writes null when save is given.
typedef NPError (*NPP_DestroyProcPtr)(NPP instance, NPSavedData** save);
typedef NPError (*NPP_SetWindowProcPtr)(NPP instance, NPWindow* window);
// seekable tells what the browser can do with the stream; the plug-in answers through stype with
// one of the stream types in npapi.h.
typedef NPError (*NPP_NewStreamProcPtr)(NPP instance, NPMIMEType type, NPStream* stream,
                                        NPBool seekable, uint16_t* stype);
typedef NPError (*NPP_DestroyStreamProcPtr)(NPP instance, NPStream* stream, NPReason reason);
// fname is null when the browser could not produce the file, so test it before use.
typedef void (*NPP_StreamAsFileProcPtr)(NPP instance, NPStream* stream, const char* fname);
// The answer is how many bytes the plug-in can take in the next write; 0 makes the browser hold
// the data back and ask again.
typedef int32_t (*NPP_WriteReadyProcPtr)(NPP instance, NPStream* stream);
// Returns the number of bytes consumed; a negative result makes the browser end the stream.
typedef int32_t (*NPP_WriteProcPtr)(NPP instance, NPStream* stream, int32_t offset, int32_t len,
                                    void* buffer);
typedef void (*NPP_PrintProcPtr)(NPP instance, NPPrint* platformPrint);
typedef int16_t (*NPP_HandleEventProcPtr)(NPP instance, void* event);
// notifyData is the pointer given to geturlnotify or posturlnotify, handed back untouched, which
// is how a plug-in matches an answer to its request.
typedef void (*NPP_URLNotifyProcPtr)(NPP instance, const char* url, NPReason reason,
                                     void* notifyData);
// ret_value points to storage whose type depends on variable: a const char* for the name, an
// NPBool for XEmbed, an NPObject* for the scriptable object. Writing a wider type than the browser
// set aside would overwrite its memory.
typedef NPError (*NPP_GetValueProcPtr)(NPP instance, NPPVariable variable, void* ret_value);
typedef NPError (*NPP_SetValueProcPtr)(NPP instance, NPNVariable variable, void* value);

// The browser reads this struct by position, so the order and types of its members are a binary
// contract: moving or inserting one would make the browser call the wrong function.
typedef struct _NPPluginFuncs {
    // Bytes, not entries. The browser sets it to the room it has; FillPluginFuncs replaces it with
    // the bytes really filled. With 8-byte pointers the whole table takes 120.
    uint16_t size;
    // Major number in the high byte, minor in the low one: 0 and 19 give 19.
    uint16_t version;
    NPP_NewProcPtr newp;
    NPP_DestroyProcPtr destroy;
    NPP_SetWindowProcPtr setwindow;
    NPP_NewStreamProcPtr newstream;
    NPP_DestroyStreamProcPtr destroystream;
    NPP_StreamAsFileProcPtr asfile;
    NPP_WriteReadyProcPtr writeready;
    NPP_WriteProcPtr write;
    NPP_PrintProcPtr print;
    NPP_HandleEventProcPtr event;
    NPP_URLNotifyProcPtr urlnotify;
    // Left null by this module, but the slot has to stay, since getvalue and setvalue are found by
    // their distance from the start.
    void* javaClass;
    NPP_GetValueProcPtr getvalue;
    NPP_SetValueProcPtr setvalue;
} NPPluginFuncs;

// The browser's side, called by the plug-in.
typedef NPError (*NPN_GetURLProcPtr)(NPP instance, const char* url, const char* window);
// When file is true, buf names a local file to send; otherwise buf holds len bytes of data.
typedef NPError (*NPN_PostURLProcPtr)(NPP instance, const char* url, const char* window,
                                      uint32_t len, const char* buf, NPBool file);
typedef NPError (*NPN_RequestReadProcPtr)(NPStream* stream, NPByteRange* rangeList);
typedef NPError (*NPN_NewStreamProcPtr)(NPP instance, NPMIMEType type, const char* window,
                                        NPStream** stream);
typedef int32_t (*NPN_WriteProcPtr)(NPP instance, NPStream* stream, int32_t len, void* buffer);
typedef NPError (*NPN_DestroyStreamProcPtr)(NPP instance, NPStream* stream, NPReason reason);
typedef void (*NPN_StatusProcPtr)(NPP instance, const char* message);
typedef const char* (*NPN_UserAgentProcPtr)(NPP instance);
// Memory that the browser will free, such as the characters of a string result, has to come from
// here, because the browser does not know the plug-in's own allocator.
typedef void* (*NPN_MemAllocProcPtr)(uint32_t size);
// Pairs with memalloc only; do not mix it with free or delete.
typedef void (*NPN_MemFreeProcPtr)(void* ptr);
typedef uint32_t (*NPN_MemFlushProcPtr)(uint32_t size);
typedef void (*NPN_ReloadPluginsProcPtr)(NPBool reloadPages);
typedef void* (*NPN_GetJavaEnvProcPtr)(void);
typedef void* (*NPN_GetJavaPeerProcPtr)(NPP instance);
typedef NPError (*NPN_GetURLNotifyProcPtr)(NPP instance, const char* url, const char* window,
                                           void* notifyData);
typedef NPError (*NPN_PostURLNotifyProcPtr)(NPP instance, const char* url, const char* window,
                                            uint32_t len, const char* buf, NPBool file,
                                            void* notifyData);
// As with NPP_GetValue, variable decides what ret_value points to. An NPObject obtained this way
// carries a reference that the plug-in has to release.
typedef NPError (*NPN_GetValueProcPtr)(NPP instance, NPNVariable variable, void* ret_value);
// Takes an NPPVariable, since the plug-in is announcing its own properties; the browser's
// NPP_SetValue takes an NPNVariable in turn.
typedef NPError (*NPN_SetValueProcPtr)(NPP instance, NPPVariable variable, void* value);
typedef void (*NPN_InvalidateRectProcPtr)(NPP instance, NPRect* rect);
typedef void (*NPN_InvalidateRegionProcPtr)(NPP instance, NPRegion region);
typedef void (*NPN_ForceRedrawProcPtr)(NPP instance);
// Equal names give the same identifier, so members can be compared by pointer instead of by text.
typedef NPIdentifier (*NPN_GetStringIdentifierProcPtr)(const NPUTF8* name);
// Bulk form: the caller provides identifiers with room for nameCount entries.
typedef void (*NPN_GetStringIdentifiersProcPtr)(const NPUTF8** names, int32_t nameCount,
                                                NPIdentifier* identifiers);
typedef NPIdentifier (*NPN_GetIntIdentifierProcPtr)(int32_t intid);
// Ask this first: the text and the integer of an identifier are read by different functions, and
// each fits one kind only.
typedef bool (*NPN_IdentifierIsStringProcPtr)(NPIdentifier identifier);
// The text is the plug-in's to free with NPN_MemFree.
typedef NPUTF8* (*NPN_UTF8FromIdentifierProcPtr)(NPIdentifier identifier);
typedef int32_t (*NPN_IntFromIdentifierProcPtr)(NPIdentifier identifier);
// Uses the class's allocate function, or plain browser memory when that is null. The new object
// starts with one reference, which belongs to the caller.
typedef NPObject* (*NPN_CreateObjectProcPtr)(NPP npp, NPClass* aClass);
typedef NPObject* (*NPN_RetainObjectProcPtr)(NPObject* obj);
// Dropping the last reference runs the class's deallocate, so obj may be gone when this returns.
typedef void (*NPN_ReleaseObjectProcPtr)(NPObject* obj);
// args stay the caller's. After a true return, result may own a string or an object and has to be
// given to releasevariantvalue once it is no longer needed.
typedef bool (*NPN_InvokeProcPtr)(NPP npp, NPObject* obj, NPIdentifier methodName,
                                  const NPVariant* args, uint32_t argCount, NPVariant* result);
typedef bool (*NPN_InvokeDefaultProcPtr)(NPP npp, NPObject* obj, const NPVariant* args,
                                         uint32_t argCount, NPVariant* result);
typedef bool (*NPN_EvaluateProcPtr)(NPP npp, NPObject* obj, NPString* script, NPVariant* result);
typedef bool (*NPN_GetPropertyProcPtr)(NPP npp, NPObject* obj, NPIdentifier propertyName,
                                       NPVariant* result);
typedef bool (*NPN_SetPropertyProcPtr)(NPP npp, NPObject* obj, NPIdentifier propertyName,
                                       const NPVariant* value);
typedef bool (*NPN_RemovePropertyProcPtr)(NPP npp, NPObject* obj, NPIdentifier propertyName);
typedef bool (*NPN_HasPropertyProcPtr)(NPP npp, NPObject* obj, NPIdentifier propertyName);
typedef bool (*NPN_HasMethodProcPtr)(NPP npp, NPObject* obj, NPIdentifier propertyName);
// Frees the string or releases the object that the variant holds; for numbers and booleans there
// is nothing to free.
typedef void (*NPN_ReleaseVariantValueProcPtr)(NPVariant* variant);
typedef void (*NPN_SetExceptionProcPtr)(NPObject* obj, const NPUTF8* message);
// Each push needs a matching pop, or the changed popup state outlasts the call it was meant for.
typedef void (*NPN_PushPopupsEnabledStateProcPtr)(NPP npp, NPBool enabled);
typedef void (*NPN_PopPopupsEnabledStateProcPtr)(NPP npp);
// The identifier array is the plug-in's to free with NPN_MemFree.
typedef bool (*NPN_EnumerateProcPtr)(NPP npp, NPObject* obj, NPIdentifier** identifier,
                                     uint32_t* count);
// The one browser function that may be called from any thread: queues func(userData) on the
// browser's main thread.
typedef void (*NPN_PluginThreadAsyncCallProcPtr)(NPP instance, void (*func)(void*), void* userData);
typedef bool (*NPN_ConstructProcPtr)(NPP npp, NPObject* obj, const NPVariant* args,
                                     uint32_t argCount, NPVariant* result);

// A browser may offer more functions after these; size says how many it offers.
typedef struct _NPNetscapeFuncs {
    // Bytes again: a member may be read only if its offset plus its own size lies within this
    // value, and an older browser may still leave a pointer null.
    uint16_t size;
    uint16_t version;
    NPN_GetURLProcPtr geturl;
    NPN_PostURLProcPtr posturl;
    NPN_RequestReadProcPtr requestread;
    NPN_NewStreamProcPtr newstream;
    NPN_WriteProcPtr write;
    NPN_DestroyStreamProcPtr destroystream;
    NPN_StatusProcPtr status;
    NPN_UserAgentProcPtr uagent;
    NPN_MemAllocProcPtr memalloc;
    NPN_MemFreeProcPtr memfree;
    NPN_MemFlushProcPtr memflush;
    NPN_ReloadPluginsProcPtr reloadplugins;
    NPN_GetJavaEnvProcPtr getJavaEnv;
    NPN_GetJavaPeerProcPtr getJavaPeer;
    NPN_GetURLNotifyProcPtr geturlnotify;
    NPN_PostURLNotifyProcPtr posturlnotify;
    NPN_GetValueProcPtr getvalue;
    NPN_SetValueProcPtr setvalue;
    NPN_InvalidateRectProcPtr invalidaterect;
    NPN_InvalidateRegionProcPtr invalidateregion;
    NPN_ForceRedrawProcPtr forceredraw;
    NPN_GetStringIdentifierProcPtr getstringidentifier;
    NPN_GetStringIdentifiersProcPtr getstringidentifiers;
    NPN_GetIntIdentifierProcPtr getintidentifier;
    NPN_IdentifierIsStringProcPtr identifierisstring;
    NPN_UTF8FromIdentifierProcPtr utf8fromidentifier;
    NPN_IntFromIdentifierProcPtr intfromidentifier;
    NPN_CreateObjectProcPtr createobject;
    NPN_RetainObjectProcPtr retainobject;
    NPN_ReleaseObjectProcPtr releaseobject;
    NPN_InvokeProcPtr invoke;
    NPN_InvokeDefaultProcPtr invokeDefault;
    NPN_EvaluateProcPtr evaluate;
    NPN_GetPropertyProcPtr getproperty;
    NPN_SetPropertyProcPtr setproperty;
    NPN_RemovePropertyProcPtr removeproperty;
    NPN_HasPropertyProcPtr hasproperty;
    NPN_HasMethodProcPtr hasmethod;
    NPN_ReleaseVariantValueProcPtr releasevariantvalue;
    NPN_SetExceptionProcPtr setexception;
    NPN_PushPopupsEnabledStateProcPtr pushpopupsenabledstate;
    NPN_PopPopupsEnabledStateProcPtr poppopupsenabledstate;
    NPN_EnumerateProcPtr enumerate;
    NPN_PluginThreadAsyncCallProcPtr pluginthreadasynccall;
    NPN_ConstructProcPtr construct;
} NPNetscapeFuncs;

// Entry points of a plug-in module on Linux. NP_GetEntryPoints is the Windows order (table
// first, then NP_Initialize); Unix browsers pass the plug-in's table to NP_Initialize.
typedef NPError (*NP_GetEntryPointsFunc)(NPPluginFuncs* pFuncs);
typedef NPError (*NP_InitializeFunc)(NPNetscapeFuncs* bFuncs, NPPluginFuncs* pFuncs);
typedef NPError (*NP_ShutdownFunc)(void);
typedef const char* (*NP_GetMIMEDescriptionFunc)(void);
typedef NPError (*NP_GetValueFunc)(void* future, NPPVariable variable, void* value);

// Keeps these names visible to dlsym even when the module is built with hidden visibility; extern
// "C" keeps them unmangled.
#define NP_EXPORT __attribute__((visibility("default")))

NP_EXPORT NPError NP_GetEntryPoints(NPPluginFuncs* pFuncs);
NP_EXPORT NPError NP_Initialize(NPNetscapeFuncs* bFuncs, NPPluginFuncs* pFuncs);
NP_EXPORT NPError NP_Shutdown(void);
// The text stays the module's property; the caller must not free it.
NP_EXPORT const char* NP_GetMIMEDescription(void);
// The first parameter is reserved, and there is no instance here, so the answer can describe the
// module only.
NP_EXPORT NPError NP_GetValue(void* future, NPPVariable variable, void* value);

#ifdef __cplusplus
}
#endif
