// NPAPI scripting: the objects, values and member names that pass between a page's script
// and a plug-in (written from the public NPAPI reference).
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "npapi.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef char NPUTF8;

// Not zero-terminated: UTF8Length counts the bytes.
typedef struct _NPString {
    // Borrowed or owned depending on where the string came from: an argument belongs to the
    // caller, while a result has to be freed through the browser.
    const NPUTF8* UTF8Characters;
    uint32_t UTF8Length;
} NPString;

// A member name, string or integer, interned by the browser.
typedef void* NPIdentifier;

// Declared ahead of their bodies because the variant and the function types below already need
// pointers to them.
typedef struct NPObject NPObject;
typedef struct NPClass NPClass;

typedef enum {
    NPVariantType_Void,
    NPVariantType_Null,
    NPVariantType_Bool,
    NPVariantType_Int32,
    NPVariantType_Double,
    NPVariantType_String,
    NPVariantType_Object
} NPVariantType;

// type selects the one valid union member; Void and Null carry no value at all.
typedef struct _NPVariant {
    NPVariantType type;
    union {
        bool boolValue;
        int32_t intValue;
        // A script number may arrive as Int32 or as Double even when it is whole, so code that
        // expects a number has to accept both.
        double doubleValue;
        NPString stringValue;
        NPObject* objectValue;
    } value;
} NPVariant;

// The returned storage has to begin with an NPObject; a plug-in may put its own data behind it.
typedef NPObject* (*NPAllocateFunctionPtr)(NPP npp, NPClass* aClass);
typedef void (*NPDeallocateFunctionPtr)(NPObject* npobj);
// Called when the owning instance goes away while references remain. The object must stop using
// that instance, but its memory lives until deallocate.
typedef void (*NPInvalidateFunctionPtr)(NPObject* npobj);
typedef bool (*NPHasMethodFunctionPtr)(NPObject* npobj, NPIdentifier name);
typedef bool (*NPInvokeFunctionPtr)(NPObject* npobj, NPIdentifier name, const NPVariant* args,
                                    uint32_t argCount, NPVariant* result);
typedef bool (*NPInvokeDefaultFunctionPtr)(NPObject* npobj, const NPVariant* args,
                                           uint32_t argCount, NPVariant* result);
typedef bool (*NPHasPropertyFunctionPtr)(NPObject* npobj, NPIdentifier name);
typedef bool (*NPGetPropertyFunctionPtr)(NPObject* npobj, NPIdentifier name, NPVariant* result);
typedef bool (*NPSetPropertyFunctionPtr)(NPObject* npobj, NPIdentifier name,
                                         const NPVariant* value);
typedef bool (*NPRemovePropertyFunctionPtr)(NPObject* npobj, NPIdentifier name);
// On success the array in value comes from memalloc and passes to the caller, which frees it.
typedef bool (*NPEnumerationFunctionPtr)(NPObject* npobj, NPIdentifier** value, uint32_t* count);
typedef bool (*NPConstructFunctionPtr)(NPObject* npobj, const NPVariant* args, uint32_t argCount,
                                       NPVariant* result);

#define NP_CLASS_STRUCT_VERSION 3
#define NP_CLASS_STRUCT_VERSION_ENUM 2
#define NP_CLASS_STRUCT_VERSION_CTOR 3

// The behaviour of a kind of object; a null member means the object cannot do that.
struct NPClass {
    // Tells the browser how far it may read: enumerate counts from version 2 and construct from
    // version 3, so with 1 both are ignored even if set.
    uint32_t structVersion;
    NPAllocateFunctionPtr allocate;
    NPDeallocateFunctionPtr deallocate;
    NPInvalidateFunctionPtr invalidate;
    NPHasMethodFunctionPtr hasMethod;
    NPInvokeFunctionPtr invoke;
    NPInvokeDefaultFunctionPtr invokeDefault;
    NPHasPropertyFunctionPtr hasProperty;
    NPGetPropertyFunctionPtr getProperty;
    NPSetPropertyFunctionPtr setProperty;
    NPRemovePropertyFunctionPtr removeProperty;
    NPEnumerationFunctionPtr enumerate;
    NPConstructFunctionPtr construct;
};

// A reference-counted object of either side; its class says what it does.
struct NPObject {
    NPClass* _class;
    // Changed by retainobject and releaseobject; writing it directly would skip the deallocation
    // at zero.
    uint32_t referenceCount;
};

// These tests take the variant itself, not a pointer to it: write *p for a pointer p.
#define NPVARIANT_IS_VOID(v) ((v).type == NPVariantType_Void)
#define NPVARIANT_IS_NULL(v) ((v).type == NPVariantType_Null)
#define NPVARIANT_IS_BOOLEAN(v) ((v).type == NPVariantType_Bool)
#define NPVARIANT_IS_INT32(v) ((v).type == NPVariantType_Int32)
#define NPVARIANT_IS_DOUBLE(v) ((v).type == NPVariantType_Double)
#define NPVARIANT_IS_STRING(v) ((v).type == NPVariantType_String)
#define NPVARIANT_IS_OBJECT(v) ((v).type == NPVariantType_Object)

// No check is made here; reading a member that does not match type gives meaningless data, so test
// with the macro above first.
#define NPVARIANT_TO_BOOLEAN(v) ((v).value.boolValue)
#define NPVARIANT_TO_INT32(v) ((v).value.intValue)
#define NPVARIANT_TO_DOUBLE(v) ((v).value.doubleValue)
#define NPVARIANT_TO_STRING(v) ((v).value.stringValue)
#define NPVARIANT_TO_OBJECT(v) ((v).value.objectValue)

// The setters evaluate v more than once, so pass an expression without side effects. They also
// release nothing the variant held before.
#define VOID_TO_NPVARIANT(v) ((v).type = NPVariantType_Void, (v).value.objectValue = NULL)
#define NULL_TO_NPVARIANT(v) ((v).type = NPVariantType_Null, (v).value.objectValue = NULL)
#define BOOLEAN_TO_NPVARIANT(val, v) ((v).type = NPVariantType_Bool, (v).value.boolValue = !!(val))
#define INT32_TO_NPVARIANT(val, v) ((v).type = NPVariantType_Int32, (v).value.intValue = (val))
#define DOUBLE_TO_NPVARIANT(val, v) ((v).type = NPVariantType_Double, (v).value.doubleValue = (val))
// Stores the pointer without copying the characters: they must outlive the variant, and come from
// memalloc when it is a result. len has to fit in 32 bits.
#define STRINGN_TO_NPVARIANT(chars, len, v)                                           \
    ((v).type = NPVariantType_String, (v).value.stringValue.UTF8Characters = (chars), \
     (v).value.stringValue.UTF8Length = (uint32_t)(len))
// Takes no reference; retain obj first when the receiver is going to release it.
#define OBJECT_TO_NPVARIANT(obj, v) ((v).type = NPVariantType_Object, (v).value.objectValue = (obj))

#ifdef __cplusplus
}
#endif
