// Certificate-template values: DER values a page puts into a request.
#include <Ordal.EnrollUtils.h>

#include <openssl/x509v3.h>

#include <cmath>
#include <cwctype>

#include "Providers.h"
#include "Support.h"

using namespace enroll;

namespace {

// Joins encodings that are already complete, in the order given, to form the content of a
// SEQUENCE.
Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// EnrollmentNameValuePair ::= SEQUENCE { name BMPString, value BMPString }
Bytes NameValuePair(const std::wstring& name, const std::wstring& value) {
    return Der(0x30, Concat({DerBmpString(name), DerBmpString(value)}));
}

// An OLE automation date as GeneralizedTime text: days since 1899-12-30, the fraction
// being the time of day (of the day's own sign, as OLE counts it).
std::string GeneralizedTime(double date) {
    // 1601-01-01 and 9999-12-31 23:59:59.
    Require(std::isfinite(date) && date >= -109205.0 && date < 2958466.0);
    // trunc rounds toward zero, so the fraction is a time of day for negative dates too: -1.25 is
    // day -1 at 06:00, which is 1899-12-29.
    double days = std::trunc(date);
    double fraction = std::fabs(date - days);
    // Rounds to whole seconds, because a time of day is seldom exact in a double.
    long long seconds = std::llround(fraction * 86400.0);
    if (seconds >= 86400) {
        seconds -= 86400;
        days += 1;  // the next calendar day, whatever the sign
    }
    // Days from 1970-01-01: 1899-12-30 is 25569 days before it.
    long long z = static_cast<long long>(days) - 25569 + 719468;
    // Converts the day number to a date with years that start in March, so a leap day is the last
    // day of its year. 719468 moves the origin to 0000-03-01, and an era is 400 years or 146097
    // days. For 25569.5, z is 719468, era 4 and doe 135080.
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
    // The year within the era, corrected for leap days. In the example yoe is 369 and doy is 306.
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months are counted from March as 0. In the example mp is 10, which gives day 1 and month 1.
    const long long mp = (5 * doy + 2) / 153;
    const long long day = doy - (153 * mp + 2) / 5 + 1;
    const long long month = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the March year before, so they add one: 369 + 1600 + 1 is
    // 1970, and the text is 19700101120000Z.
    const long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    char text[64];
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02dZ", static_cast<int>(year),
                  static_cast<int>(month), static_cast<int>(day), static_cast<int>(seconds / 3600),
                  static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
    return text;
}

Bytes DerText(BYTE tag, const std::string& text) {
    return Der(tag, Bytes(text.begin(), text.end()));
}

}  // namespace

// The result is the same for every call, because the first argument is ignored.
HRESULT WINAPI GetKeyUsage(LONG, BSTR* bstr) {
    return Guard([&] {
        Require(bstr != nullptr, E_POINTER);
        // digitalSignature, nonRepudiation, keyEncipherment, dataEncipherment: 1111 0000,
        // four unused bits.
        SetText(bstr, ToBase64(Der(0x03, {0x04, 0xF0})));
        return S_OK;
    });
}

HRESULT WINAPI GetEKU(LONG, const WCHAR* oids, BSTR* result) {
    return Guard([&] {
        Require(result != nullptr, E_POINTER);
        const std::wstring text = TextArgument(oids);
        // Collects the encoded OIDs one after another, in the order of the text.
        Bytes sequence;
        std::wstring oid;
        // Ends the OID being read. The early return lets several separators in a row, as in a
        // comma followed by a blank, count as one.
        auto flush = [&] {
            if (oid.empty()) return;
            const Bytes der = DerOid(Utf8(oid));
            sequence.insert(sequence.end(), der.begin(), der.end());
            oid.clear();
        };
        for (const wchar_t c : text) {
            if (c == L',' || c == L';' || std::iswspace(c))
                flush();
            else
                oid += c;
        }
        // The last OID has no separator after it.
        flush();
        // A text of separators alone would give an empty SEQUENCE, so it is refused.
        Require(!sequence.empty());
        SetText(result, ToBase64(Der(0x30, sequence)));
        return S_OK;
    });
}

HRESULT WINAPI GetCertificatePolicies(LONG, LONG policy, BSTR* result) {
    return Guard([&] {
        Require(result != nullptr, E_POINTER);
        // The number becomes the last arc of the OID below, so the range limits which policies can
        // be named.
        Require(policy >= 1 && policy <= 6);
        // CertificatePolicies ::= SEQUENCE OF PolicyInformation ::= SEQUENCE { policyIdentifier }
        const Bytes oid = DerOid("1.2.643.100.113." + std::to_string(policy));
        SetText(result, ToBase64(Der(0x30, Der(0x30, oid))));
        return S_OK;
    });
}

HRESULT WINAPI GetSubjectSignTool(LONG, LONG csp, BSTR* result) {
    return Guard([&] {
        Require(result != nullptr, E_POINTER);
        // Throws for a code without an installed provider, before anything is written to result.
        const std::string name = Utf8(ProviderOfCode(csp).name);
        SetText(result, ToBase64(DerText(0x0C, name)));
        return S_OK;
    });
}

HRESULT WINAPI GetPrivateKeyUsagePeriod(LONG, double begin, double end, BSTR* result) {
    return Guard([&] {
        Require(result != nullptr, E_POINTER);
        // Infinite and NaN dates are refused first; equal dates are allowed.
        Require(std::isfinite(begin) && std::isfinite(end) && begin <= end);
        // PrivateKeyUsagePeriod ::= SEQUENCE { notBefore [0] IMPLICIT GeneralizedTime,
        //                                      notAfter [1] IMPLICIT GeneralizedTime }
        const Bytes value = Der(0x30, Concat({DerText(0x80, GeneralizedTime(begin)),
                                              DerText(0x81, GeneralizedTime(end))}));
        SetText(result, ToBase64(value));
        return S_OK;
    });
}

HRESULT WINAPI GetPrivateKeyValidityPeriod(LONG, DWORD count, BSTR* result) {
    return Guard([&] {
        Require(result != nullptr, E_POINTER);
        // The count is written as decimal text, not as an INTEGER: 3 becomes the BMPString 1E 02
        // 00 33.
        Require(count >= 1);
        SetText(result,
                ToBase64(NameValuePair(L"PrivateKeyValidityPeriod", std::to_wstring(count))));
        return S_OK;
    });
}

HRESULT WINAPI GetPrivateKeyValidityPeriodUnits(LONG, const WCHAR* units, BSTR* result) {
    return Guard([&] {
        Require(result != nullptr, E_POINTER);
        const std::wstring given = Trim(TextArgument(units));
        // The spelling that goes into the request. The caller's text is compared without regard to
        // case and outer blanks, and the entry from this list is encoded, so " years " gives
        // Years.
        static const wchar_t* const kUnits[] = {L"Years", L"Months", L"Weeks", L"Days", L"Hours"};
        for (const wchar_t* unit : kUnits) {
            const std::wstring name = unit;
            bool same = name.size() == given.size();
            for (size_t i = 0; same && i < name.size(); ++i)
                same = std::towlower(name[i]) == std::towlower(given[i]);
            if (!same) continue;
            SetText(result, ToBase64(NameValuePair(L"PrivateKeyValidityPeriodUnits", name)));
            return S_OK;
        }
        // Reached only when no unit matched, as a match returns from inside the loop.
        Fail(E_INVALIDARG);
    });
}
