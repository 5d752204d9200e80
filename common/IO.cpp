#include "common/IO.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <string>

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

std::string TooLarge(uint64_t size, uint64_t maxSize) {
    return "The data is too large: the file has " + std::to_string(size) + " bytes, and at most " +
           std::to_string(maxSize) + " bytes can be read.";
}

// Reads into the buffer from size on, to its end or the file's; false on a read error.
bool ReadInto(int fd, std::vector<BYTE>& bytes, size_t& size) {
    while (size < bytes.size()) {
        ssize_t n = read(fd, bytes.data() + size, bytes.size() - size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        size += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

std::vector<BYTE> ReadWholeFile(const std::wstring& fileName, uint64_t maxSize) {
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
    // clang-format off
    CHECK_THROW( (uint64_t)st.st_size <= maxSize, TooLarge( (uint64_t)st.st_size, maxSize ) );
    // clang-format on

    // Straight into one buffer of the file's size.
    std::vector<BYTE> bytes(static_cast<size_t>(st.st_size));
    size_t size = 0;
    if (!ReadInto(file.get(), bytes, size)) Throw(ERROR_READ_FAULT);
    bytes.resize(size);
    // A file that grew since it was measured is read on to its new end, within the bound.
    BYTE chunk[65536];
    for (;;) {
        ssize_t n = read(file.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) Throw(ERROR_READ_FAULT);
        if (n == 0) break;
        size += static_cast<size_t>(n);
        // clang-format off
        CHECK_THROW( (uint64_t)size <= maxSize, TooLarge( (uint64_t)size, maxSize ) );
        // clang-format on
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    return bytes;
}

namespace {

// The file a name finally stands for: links are followed to their target, which need not
// exist yet. Empty when the links go round in circles.
std::string FollowLinks(std::string name) {
    // As many links as the kernel follows in one name.
    for (int hops = 0; hops <= 40; ++hops) {
        struct stat st = {};
        if (lstat(name.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return name;
        char text[PATH_MAX];
        ssize_t n = readlink(name.c_str(), text, sizeof text);
        if (n <= 0 || static_cast<size_t>(n) >= sizeof text) return {};
        std::string target(text, static_cast<size_t>(n));
        std::string::size_type slash = name.rfind('/');
        if (target[0] != '/' && slash != std::string::npos)
            target = name.substr(0, slash + 1) + target;
        name = target;
    }
    return {};
}

std::string DirectoryOf(const std::string& name) {
    std::string::size_type slash = name.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : name.substr(0, slash);
}

bool WriteAll(int fd, const std::vector<BYTE>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The new content of a file, built beside it and put in its place once complete. Where the
// file system allows it has no name until then, so a process killed on the way leaves
// nothing behind; elsewhere it has a hidden name, removed on every failure.
class Replacement {
public:
    // When it cannot be made, errno says why.
    explicit Replacement(const std::string& directory) : m_directory(directory) {
        // Linking it needs /proc (or a privilege); without it the file is named from the start.
        if (access("/proc/self/fd", X_OK) == 0) {
            m_fd = open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
            // Refused by a file system or kernel without unnamed files.
            if (m_fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR)) return;
        }
        std::string name = directory + "/.tesmar-write-XXXXXX";
        m_fd = mkostemp(name.data(), O_CLOEXEC);
        if (m_fd >= 0) m_name = name;
    }
    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;
    ~Replacement() { Discard(); }

    bool is_open() const { return m_fd >= 0; }
    int get() const { return m_fd; }

    // Puts the file under the target's name: a new name is linked at once, an existing one
    // replaced by a rename.
    bool Publish(const std::string& target, bool exists) {
        if (m_name.empty()) {
            if (!exists && Link(target)) return Release();
            if (!exists && errno != EEXIST) return false;
            // Named only between the link and the rename.
            static std::atomic<unsigned> counter{0};
            for (;;) {
                std::string name = m_directory + "/.tesmar-write-" + std::to_string(getpid()) +
                                   "-" + std::to_string(counter++);
                if (Link(name)) {
                    m_name = name;
                    break;
                }
                if (errno != EEXIST) return false;
            }
        }
        if (rename(m_name.c_str(), target.c_str()) != 0) return false;
        m_name.clear();
        return Release();
    }

    void Discard() {
        if (!m_name.empty()) unlink(m_name.c_str());
        m_name.clear();
        Release();
    }

private:
    bool Link(const std::string& name) const {
        std::string self = "/proc/self/fd/" + std::to_string(m_fd);
        return linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
    }
    bool Release() {
        bool closed = m_fd < 0 || close(m_fd) == 0;
        m_fd = -1;
        return closed;
    }

    std::string m_directory;
    std::string m_name;  // empty while it has none
    int m_fd = -1;
};

// Writes over the file it was opened on. Room for the whole content is asked for first,
// so that a full disk fails before the first byte has changed.
void WriteInPlace(const File& file, const std::vector<BYTE>& bytes) {
    bool ok = fcntl(file.get(), F_SETFL, 0) == 0;
    if (ok && !bytes.empty() &&
        fallocate(file.get(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes.size())) != 0)
        ok = errno == EOPNOTSUPP || errno == ENOSYS;
    ok = ok && WriteAll(file.get(), bytes) &&
         ftruncate(file.get(), static_cast<off_t>(bytes.size())) == 0 && fsync(file.get()) == 0;
    if (!ok) Throw(ERROR_WRITE_FAULT);
}

}  // namespace

void WriteWholeFile(const std::wstring& fileName, const std::vector<BYTE>& bytes) {
    // A link is written through: the file it names gets the new content, and is created
    // when it is not there yet.
    std::string target = FollowLinks(ToUtf8(fileName));
    struct stat st = {};
    bool exists = !target.empty() && lstat(target.c_str(), &st) == 0;
    // The file's own rights decide whether it may be written, not its directory's.
    File existing(exists ? open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK) : -1);
    bool writable =
        !target.empty() &&
        (!exists || (existing.is_open() && fstat(existing.get(), &st) == 0 && S_ISREG(st.st_mode)));
    CHECK_THROW(writable, ERROR_FILE_NOT_FOUND);

    // A replacement is a new file: it would split a file with several names, and one of
    // another owner would become the writer's. Those are written in place, as is a file
    // whose directory the user may not write.
    bool inPlace = exists && (st.st_nlink > 1 || st.st_uid != geteuid());
    if (!inPlace) {
        Replacement file(DirectoryOf(target));
        inPlace = exists && !file.is_open() && (errno == EACCES || errno == EPERM);
        if (!inPlace) {
            CHECK_THROW(file.is_open(), ERROR_FILE_NOT_FOUND);
            struct stat made = {};
            // The group stays the file's, or the file is written in place.
            inPlace = exists && fstat(file.get(), &made) == 0 && made.st_gid != st.st_gid &&
                      fchown(file.get(), static_cast<uid_t>(-1), st.st_gid) != 0;
            if (!inPlace) {
                bool ok =
                    fchmod(file.get(), exists ? (st.st_mode & 07777) : DefaultFileMode()) == 0 &&
                    WriteAll(file.get(), bytes) && fsync(file.get()) == 0 &&
                    file.Publish(target, exists);
                if (!ok) {
                    file.Discard();
                    Throw(ERROR_WRITE_FAULT);
                }
                return;
            }
        }
    }
    WriteInPlace(existing, bytes);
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
