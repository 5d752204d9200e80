/*
 * Allocates length-prefixed strings and resets variants that may own one. A string's block holds a
 * 32-bit byte count, the characters and a terminating null, and callers get a pointer to the
 * characters. The functions step back from that pointer to reach the count or the block, so they
 * accept only strings allocated here.
 */
#include <oleauto.h>
#include <winerror.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <limits>

namespace {

// The largest character count whose byte length still fits the 32-bit prefix.
constexpr size_t kMaxCharacters =
    (std::numeric_limits<uint32_t>::max() - sizeof(uint32_t) - sizeof(OLECHAR)) / sizeof(OLECHAR);

// The string must not be null; the callers check that first.
uint32_t* Prefix(BSTR string) { return reinterpret_cast<uint32_t*>(string) - 1; }

}  // namespace

// The length is given, so the text may contain nulls. A null strIn yields ui zero characters for
// the caller to fill.
BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui) {
    if (ui > kMaxCharacters) return nullptr;
    const size_t bytes = static_cast<size_t>(ui) * sizeof(OLECHAR);
    // The prefix stands right before the characters, which need WCHAR alignment.
    static_assert(sizeof(uint32_t) % alignof(OLECHAR) == 0, "prefix keeps the alignment");
    // With a four-byte OLECHAR, 3 characters take 4 + 12 + 4 = 20 bytes; the prefix then says 12,
    // without the terminator.
    void* block = std::malloc(sizeof(uint32_t) + bytes + sizeof(OLECHAR));
    if (block == nullptr) return nullptr;
    auto* prefix = static_cast<uint32_t*>(block);
    *prefix = static_cast<uint32_t>(bytes);
    BSTR string = reinterpret_cast<BSTR>(prefix + 1);
    if (strIn != nullptr)
        std::memcpy(string, strIn, bytes);
    else
        std::memset(string, 0, bytes);
    string[ui] = L'\0';
    return string;
}

// Null stays null, while an empty text gets a real block of length 0.
BSTR SysAllocString(const OLECHAR* psz) {
    if (psz == nullptr) return nullptr;
    const size_t length = std::wcslen(psz);
    if (length > kMaxCharacters) return nullptr;
    return SysAllocStringLen(psz, static_cast<UINT>(length));
}

void SysFreeString(BSTR bstrString) {
    if (bstrString != nullptr) std::free(Prefix(bstrString));
}

UINT SysStringByteLen(BSTR bstr) { return bstr == nullptr ? 0 : *Prefix(bstr); }

UINT SysStringLen(BSTR pbstr) {
    return static_cast<UINT>(SysStringByteLen(pbstr) / sizeof(OLECHAR));
}

void VariantInit(VARIANTARG* pvarg) {
    if (pvarg == nullptr) return;
    std::memset(pvarg, 0, sizeof *pvarg);
    pvarg->vt = VT_EMPTY;
}

// Frees what the variant owns and leaves it VT_EMPTY, so clearing it twice does no harm.
HRESULT VariantClear(VARIANTARG* pvarg) {
    if (pvarg == nullptr) return E_INVALIDARG;
    switch (pvarg->vt) {
        case VT_BSTR:
            SysFreeString(pvarg->bstrVal);
            break;
        case VT_EMPTY:
        case VT_NULL:
        case VT_I2:
        case VT_I4:
        case VT_R4:
        case VT_R8:
        case VT_DATE:
        case VT_ERROR:
        case VT_BOOL:
        case VT_I1:
        case VT_UI1:
        case VT_UI2:
        case VT_UI4:
        case VT_I8:
        case VT_UI8:
        case VT_INT:
        case VT_UINT:
            break;
        // A type not listed leaves the variant untouched, so whatever it holds remains with the
        // caller.
        default:
            return DISP_E_BADVARTYPE;
    }
    std::memset(pvarg, 0, sizeof *pvarg);
    pvarg->vt = VT_EMPTY;
    return S_OK;
}
