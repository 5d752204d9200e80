#include "commdlg.h"

#include <string>
#include <vector>

#include "chooser.h"
#include "debugapi.h"
#include "unicode.h"
#include "winnls.h"

namespace {

// In the static TLS block, also in a library loaded later: LeakSanitizer crashes now and
// then while it scans a dynamically allocated TLS block (GCC 12, glibc 2.36).
__attribute__((tls_model("initial-exec"))) thread_local DWORD t_dialogError = 0;

BOOL Fail(DWORD code) {
    t_dialogError = code;
    return FALSE;
}

using tesmar::win32::detail::Utf8ToWide;
std::string Utf8Of(const std::wstring& wide) { return tesmar::win32::detail::WideToUtf8(wide); }

// The filter's zero-separated strings, up to the empty one that ends them.
std::vector<std::wstring> FilterStrings(LPCWSTR filter) {
    std::vector<std::wstring> strings;
    if (!filter) return strings;
    while (*filter) {
        std::wstring s(filter);
        filter += s.size() + 1;
        strings.push_back(std::move(s));
    }
    return strings;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// Copies text with its ending zero into the caller's buffer, or says how much it needs.
BOOL Answer(LPOPENFILENAMEW ofn, const std::wstring& text, size_t fileOffset) {
    if (text.size() > ofn->nMaxFile) {
        // As on Windows, the buffer's start says how many characters would be needed.
        if (ofn->nMaxFile >= 1) ofn->lpstrFile[0] = static_cast<WCHAR>(text.size());
        return Fail(FNERR_BUFFERTOOSMALL);
    }
    text.copy(ofn->lpstrFile, text.size());
    ofn->nFileOffset = static_cast<WORD>(fileOffset);
    ofn->nFileExtension = 0;
    size_t nameEnd = text.find(L'\0', fileOffset);
    size_t dot = text.rfind(L'.', nameEnd);
    if (dot != std::wstring::npos && dot >= fileOffset && dot + 1 < nameEnd)
        ofn->nFileExtension = static_cast<WORD>(dot + 1);
    t_dialogError = 0;
    return TRUE;
}

}  // namespace

DWORD CommDlgExtendedError() { return t_dialogError; }

BOOL GetOpenFileNameW(LPOPENFILENAMEW ofn) {
    if (!ofn) return Fail(CDERR_INITIALIZATION);
    // The structure's size here, or 88: its size with 32-bit pointers and handles, which
    // callers written for that layout give.
    if (ofn->lStructSize != sizeof(OPENFILENAMEW) && ofn->lStructSize != 88)
        return Fail(CDERR_STRUCTSIZE);
    if (!ofn->lpstrFile || ofn->nMaxFile == 0) return Fail(CDERR_INITIALIZATION);

    const bool multiple = ofn->Flags & OFN_ALLOWMULTISELECT;
    std::wstring title = ofn->lpstrTitle ? ofn->lpstrTitle : L"";
    std::wstring initial(ofn->lpstrFile, std::wstring(ofn->lpstrFile).size());
    std::vector<std::wstring> filter = FilterStrings(ofn->lpstrFilter);

    std::string filterLine;
    for (size_t i = 0; i < filter.size(); ++i) filterLine += (i ? "|" : "") + Utf8Of(filter[i]);
    std::string input = "title=" + Utf8Of(title) + "\nfilter=" + filterLine +
                        "\ninitial=" + Utf8Of(initial) + "\nmultiple=" + (multiple ? "1" : "0") +
                        "\n";

    std::vector<std::string> zenity{"--file-selection"};
    if (!title.empty()) zenity.push_back("--title=" + Utf8Of(title));
    if (multiple) {
        zenity.push_back("--multiple");
        zenity.push_back("--separator=\n");
    }
    if (!initial.empty()) zenity.push_back("--filename=" + Utf8Of(initial));
    for (size_t i = 0; i + 1 < filter.size(); i += 2) {
        std::string patterns = Utf8Of(filter[i + 1]);
        for (char& c : patterns)
            if (c == ';') c = ' ';
        zenity.push_back("--file-filter=" + Utf8Of(filter[i]) + " | " + patterns);
    }

    std::vector<std::string> command = tesmar::win32::detail::ChooserCommand("open-file", zenity);
    if (command.empty()) {
        // A dialog never shown is no answer of the user's: the caller must not take it for one.
        OutputDebugStringA("GetOpenFileNameW: no chooser program and no display; not shown\n");
        return Fail(CDERR_INITIALIZATION);
    }
    tesmar::win32::detail::ChooserResult chosen = tesmar::win32::detail::RunChooser(command, input);
    if (!chosen.ran) return Fail(CDERR_INITIALIZATION);
    std::vector<std::string> lines = Lines(chosen.output);
    if (lines.empty()) return Fail(0);

    std::vector<std::wstring> paths;
    for (const std::string& line : lines) {
        std::wstring path = Utf8ToWide(line);
        if (path.empty() || path[0] != L'/') return Fail(FNERR_INVALIDFILENAME);
        paths.push_back(path);
    }
    if (!multiple || paths.size() == 1) {
        const std::wstring& path = paths.front();
        return Answer(ofn, path + L'\0', path.rfind(L'/') + 1);
    }

    // Several names share one directory, given once before them.
    size_t slash = paths.front().rfind(L'/');
    std::wstring directory = slash == 0 ? L"/" : paths.front().substr(0, slash);
    std::wstring text = directory;
    const wchar_t separator = (ofn->Flags & OFN_EXPLORER) ? L'\0' : L' ';
    for (const std::wstring& path : paths) {
        size_t s = path.rfind(L'/');
        std::wstring dir = s == 0 ? L"/" : path.substr(0, s);
        if (dir != directory) return Fail(FNERR_INVALIDFILENAME);
        // The older form separates the names by blanks: a name with one cannot be told apart.
        if (separator == L' ' && path.find(L' ', s + 1) != std::wstring::npos)
            return Fail(FNERR_INVALIDFILENAME);
        text += separator;
        text += path.substr(s + 1);
    }
    text += L'\0';
    if (separator == L'\0') text += L'\0';
    return Answer(ofn, text, directory.size() + 1);
}
