#include "common/IO.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include <boost/filesystem/path.hpp>

#include <boost/system/system_error.hpp>
#include <win32_category.h>

#include "common/Check.h"

namespace qz::IO {

namespace {
const size_t kFilterSize = 1024;
const size_t kFileSize = 2048;
const DWORD kStructSize = 88;
const wchar_t kSeparator = boost::filesystem::path::preferred_separator;
}  // namespace

std::vector<std::wstring> OpenFileDialog(HWND owner, const std::wstring& title,
                                         const std::wstring& filter,
                                         const std::wstring& initialFileName, DWORD flags) {
    // Both buffers always end in two zero characters.
    std::vector<WCHAR> filterBuffer(kFilterSize, L'\0');
    CHECK_THROW(filter.size() < kFilterSize - 1, ERROR_INVALID_PARAMETER);
    std::vector<WCHAR> fileBuffer(kFileSize, L'\0');
    CHECK_THROW(initialFileName.size() < kFileSize - 1, ERROR_INVALID_PARAMETER);

    OPENFILENAMEW ofn = {};
    ofn.lStructSize = kStructSize;
    ofn.hwndOwner = owner;
    if (!title.empty()) ofn.lpstrTitle = title.c_str();
    if (!filter.empty()) {
        std::replace_copy(filter.begin(), filter.end(), filterBuffer.begin(), L'|', L'\0');
        ofn.lpstrFilter = filterBuffer.data();
    }
    ofn.nMaxFile = static_cast<DWORD>(kFileSize - 1);
    if (!initialFileName.empty())
        std::copy(initialFileName.begin(), initialFileName.end(), fileBuffer.begin());
    ofn.lpstrFile = fileBuffer.data();
    ofn.Flags = flags;

    std::vector<std::wstring> files;
    if (!GetOpenFileNameW(&ofn)) {
        // 0: the user closed or cancelled the dialog.
        LE_SET_CHECK_THROW(CommDlgExtendedError());
        return files;
    }

    const WCHAR* buffer = fileBuffer.data();
    size_t k = ofn.nFileOffset;
    WCHAR before = k > 0 ? buffer[k - 1] : L'\0';
    if (before != L'\0' && before != L' ') {
        files.emplace_back(buffer);
        return files;
    }

    std::wstring directory(buffer, k > 0 ? k - 1 : 0);
    if (before == L' ') {
        // The older dialog separates the names by blanks: make them the zero-separated list.
        size_t end = std::wstring(buffer + k).size() + k;
        std::replace(fileBuffer.begin() + static_cast<std::ptrdiff_t>(k),
                     fileBuffer.begin() + static_cast<std::ptrdiff_t>(end), L' ', L'\0');
        if (end + 1 < fileBuffer.size()) fileBuffer[end + 1] = L'\0';
    }
    for (const WCHAR* name = buffer + k; *name; name += std::wstring(name).size() + 1) {
        std::wstring path = directory;
        if (path.empty() || path.back() != kSeparator) path += kSeparator;
        files.push_back(path + name);
    }
    return files;
}

namespace {

// Owns one open file descriptor.
class File {
public:
    explicit File(int fd) : m_fd(fd) {}
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() {
        if (m_fd >= 0) close(m_fd);
    }
    int get() const { return m_fd; }
    bool is_open() const { return m_fd >= 0; }

private:
    int m_fd;
};

[[noreturn]] void Throw(DWORD code) {
    throw boost::system::system_error(static_cast<int>(code), Win32Category());
}

mode_t DefaultFileMode() {
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

}  // namespace

std::vector<BYTE> ReadWholeFile(const std::wstring& fileName) {
    std::string name = ToUtf8(fileName);
    // Only a regular file has an end: a FIFO without a writer would block the open for ever
    // and a device like /dev/zero never ends. The kind is asked before the open, so that no
    // device is opened at all, and again of what was opened.
    struct stat st = {};
    bool regular = stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    File file(regular ? open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK) : -1);
    bool readable = file.is_open() && fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode) &&
                    fcntl(file.get(), F_SETFL, 0) == 0;
    CHECK_THROW(readable, ERROR_FILE_NOT_FOUND);

    std::vector<BYTE> bytes;
    bytes.reserve(static_cast<size_t>(st.st_size));
    BYTE chunk[65536];
    for (;;) {
        ssize_t n = read(file.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) Throw(ERROR_READ_FAULT);
        if (n == 0) break;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    return bytes;
}

void WriteWholeFile(const std::wstring& fileName, const std::vector<BYTE>& bytes) {
    std::string target = ToUtf8(fileName);
    // A link is written through: the file it names gets the new content.
    char resolved[PATH_MAX];
    struct stat st = {};
    bool exists = stat(target.c_str(), &st) == 0;
    if (exists && realpath(target.c_str(), resolved)) target = resolved;
    bool writable = !target.empty() && (!exists || S_ISREG(st.st_mode));
    CHECK_THROW(writable, ERROR_FILE_NOT_FOUND);

    std::string directory = ".";
    std::string::size_type slash = target.rfind('/');
    if (slash != std::string::npos) directory = slash == 0 ? "/" : target.substr(0, slash);
    std::string temporary = directory + "/.tesmar-write-XXXXXX";
    File file(mkostemp(temporary.data(), O_CLOEXEC));
    CHECK_THROW(file.is_open(), ERROR_FILE_NOT_FOUND);

    size_t done = 0;
    bool ok = fchmod(file.get(), exists ? (st.st_mode & 07777) : DefaultFileMode()) == 0;
    while (ok && done < bytes.size()) {
        ssize_t n = write(file.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    ok = ok && fsync(file.get()) == 0 && rename(temporary.c_str(), target.c_str()) == 0;
    if (!ok) {
        unlink(temporary.c_str());
        Throw(ERROR_WRITE_FAULT);
    }
}

boost::system::system_error Win32FileError(const boost::system::system_error& error) {
    const auto& category = error.code().category();
    if (category != boost::system::system_category() &&
        category != boost::system::generic_category())
        return error;
    return boost::system::system_error(boost::system::error_code(
        static_cast<int>(Win32ErrorOfErrno(error.code().value())), Win32Category()));
}

}  // namespace qz::IO
