/*
 * Lets the user pick a certificate from a store through an external list program. Each certificate
 * becomes a row of text, and the row's thumbprint is what ties the program's answer back to a
 * certificate. The store is therefore walked twice: once to build the rows, once to find the
 * context whose thumbprint was answered. Each failure returns null with the last error telling a
 * dialog that could not run from one that gave no usable choice.
 */
#include "cryptuiapi.h"

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "chooser.h"
#include "debugapi.h"
#include "unicode.h"
#include "errhandlingapi.h"
#include "winerror.h"
#include "timezoneapi.h"
#include "winnls.h"

namespace {

std::string Utf8(const std::wstring& wide) { return tesmar::win32::detail::WideToUtf8(wide); }

// A name as the dialog shows it, without tabs and line breaks that would break the list.
std::string NameText(const CERT_NAME_BLOB& name) {
    CERT_NAME_BLOB blob = name;
    // The size call counts the terminating null, hence n - 1 below: a name of 11 characters
    // reports 12.
    DWORD n = CertNameToStrW(X509_ASN_ENCODING, &blob, CERT_X500_NAME_STR, nullptr, 0);
    if (n == 0) return {};
    std::wstring text(n, L'\0');
    n = CertNameToStrW(X509_ASN_ENCODING, &blob, CERT_X500_NAME_STR, text.data(), n);
    text.resize(n > 0 ? n - 1 : 0);
    for (wchar_t& c : text)
        if (c == L'\t' || c == L'\n' || c == L'\r') c = L' ';
    return Utf8(text);
}

// Gives the SHA-1 hash as 40 upper-case hex digits, or an empty string when the property cannot be
// read.
std::string Thumbprint(PCCERT_CONTEXT cert) {
    BYTE hash[20];
    DWORD size = sizeof hash;
    if (!CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, hash, &size) || size != 20)
        return {};
    std::string hex;
    // Two hex digits and the terminating null.
    char digits[3];
    for (BYTE b : hash) {
        std::snprintf(digits, sizeof digits, "%02X", b);
        hex += digits;
    }
    return hex;
}

std::string TimeText(const FILETIME& time) {
    SYSTEMTIME st = {};
    if (!FileTimeToSystemTime(&time, &st)) return {};
    char text[64];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", st.wYear, st.wMonth, st.wDay,
                  st.wHour, st.wMinute, st.wSecond);
    return text;
}

}  // namespace

PCCERT_CONTEXT CryptUIDlgSelectCertificateFromStore(HCERTSTORE hCertStore, HWND, LPCWSTR pwszTitle,
                                                    LPCWSTR, DWORD, DWORD, void*) {
    if (!hCertStore) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The same certificates in two layouts: input has one tab-separated line each with the
    // thumbprint first, rows has the cells in column order with the thumbprint last.
    std::string input;
    std::vector<std::string> rows;
    // Each call frees the context passed in as the previous one, so the loop must not free it too.
    for (PCCERT_CONTEXT cert = nullptr;
         (cert = CertFindCertificateInStore(hCertStore, X509_ASN_ENCODING, 0, CERT_FIND_ANY,
                                            nullptr, cert)) != nullptr;) {
        std::string thumbprint = Thumbprint(cert);
        std::string subject = NameText(cert->pCertInfo->Subject);
        std::string issuer = NameText(cert->pCertInfo->Issuer);
        std::string notAfter = TimeText(cert->pCertInfo->NotAfter);
        input += thumbprint + "\t" + subject + "\t" + issuer + "\t" + notAfter + "\n";
        for (const std::string& cell : {subject, issuer, notAfter, thumbprint})
            rows.push_back(cell);
    }

    std::string title = pwszTitle ? Utf8(pwszTitle) : "Select a certificate";
    // Column 4 is the thumbprint, so the program prints that and not the subject, which several
    // certificates may share.
    std::vector<std::string> zenity{
        "--list",           "--title=" + title,     "--column=Subject",
        "--column=Issuer",  "--column=Valid until", "--column=Thumbprint",
        "--print-column=4", "--width=900",          "--height=400"};
    zenity.insert(zenity.end(), rows.begin(), rows.end());
    std::vector<std::string> command = tesmar::win32::detail::ChooserCommand("certificate", zenity);
    // A dialog that cannot be shown fails as on a desktop the process cannot reach; only the
    // user's own no is ERROR_CANCELLED.
    if (command.empty()) {
        OutputDebugStringA(
            "CryptUIDlgSelectCertificateFromStore: no chooser program and no display; not "
            "shown\n");
        SetLastError(ERROR_REQUIRES_INTERACTIVE_WINDOWSTATION);
        return nullptr;
    }
    tesmar::win32::detail::ChooserResult chosen = tesmar::win32::detail::RunChooser(command, input);
    if (!chosen.ran) {
        SetLastError(ERROR_REQUIRES_INTERACTIVE_WINDOWSTATION);
        return nullptr;
    }
    std::string answer = chosen.output;
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
    if (answer.empty()) {
        SetLastError(ERROR_CANCELLED);
        return nullptr;
    }
    // Only a certificate that was offered can be chosen.
    for (PCCERT_CONTEXT cert = nullptr;
         (cert = CertFindCertificateInStore(hCertStore, X509_ASN_ENCODING, 0, CERT_FIND_ANY,
                                            nullptr, cert)) != nullptr;) {
        std::string thumbprint = Thumbprint(cert);
        // The answer is not empty here, so a certificate without a readable thumbprint cannot
        // match.
        bool same = thumbprint.size() == answer.size();
        // The thumbprint is already upper case; raising the answer makes the comparison ignore its
        // case.
        for (size_t i = 0; same && i < answer.size(); ++i)
            same = std::toupper(static_cast<unsigned char>(answer[i])) == thumbprint[i];
        // Leaving the loop here keeps the context unfreed; the caller owns it and must release it.
        if (same) return cert;
    }
    SetLastError(ERROR_CANCELLED);
    return nullptr;
}
