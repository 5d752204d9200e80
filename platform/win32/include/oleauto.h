#pragma once
// OLE Automation strings and variants. A BSTR points at its characters; the 32-bit byte
// length stands in the four bytes before them and a zero character follows them, so a
// BSTR may hold zero characters of its own. WCHAR is 32 bits here, so the byte length is
// four times the character count. Strings come from the C library's allocator, shared by
// every module of the process, so that a string allocated in one module is freed in
// another, as with Windows' process-wide task allocator.

#include "wintypes.h"

typedef WCHAR OLECHAR;
typedef OLECHAR* LPOLESTR;
typedef const OLECHAR* LPCOLESTR;
typedef OLECHAR* BSTR;
typedef BSTR* LPBSTR;
typedef unsigned short VARTYPE;
typedef short VARIANT_BOOL;
typedef LONG SCODE;
typedef double DATE;

#define VARIANT_TRUE ((VARIANT_BOOL)-1)
#define VARIANT_FALSE ((VARIANT_BOOL)0)

enum VARENUM {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_DATE = 7,
    VT_BSTR = 8,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_UINT = 23,
};

typedef struct tagVARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        LONGLONG llVal;
        LONG lVal;
        BYTE bVal;
        SHORT iVal;
        float fltVal;
        double dblVal;
        VARIANT_BOOL boolVal;
        SCODE scode;
        DATE date;
        BSTR bstrVal;
        CHAR cVal;
        USHORT uiVal;
        ULONG ulVal;
        ULONGLONG ullVal;
        INT intVal;
        UINT uintVal;
        void* byref;
    };
} VARIANT, *LPVARIANT, VARIANTARG, *LPVARIANTARG;

// A copy of the zero-terminated text; null for a null text or when memory runs out.
BSTR SysAllocString(const OLECHAR* psz);
// A string of ui characters copied from strIn (which may hold zeros), or left zero-filled
// when strIn is null.
BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui);
// Frees a string of SysAlloc*; null is ignored.
void SysFreeString(BSTR bstrString);
// Characters and bytes of the string, without the terminating zero; 0 for null.
UINT SysStringLen(BSTR pbstr);
UINT SysStringByteLen(BSTR bstr);

// An empty variant (VT_EMPTY); nothing it held is freed.
void VariantInit(VARIANTARG* pvarg);
// Frees what the variant owns (the string of a VT_BSTR) and leaves it VT_EMPTY. A type
// that this layer does not know: DISP_E_BADVARTYPE, the variant unchanged.
HRESULT VariantClear(VARIANTARG* pvarg);

#define DISP_E_BADVARTYPE ((HRESULT)0x80020008L)
