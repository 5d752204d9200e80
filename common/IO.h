// The system's open-file dialog.
#pragma once

#include <windows.h>

#include "APITypes.h"

#include <cstdint>
#include <string>
#include <vector>

#include <boost/system/system_error.hpp>

namespace qz::IO {

// Shows the dialog owned by the window and returns the chosen files' full paths in the
// dialog's order; empty when the user cancels. The filter is written as
// description|pattern pairs joined by "|".
std::vector<std::wstring> OpenFileDialog(HWND owner, const std::wstring& title,
                                         const std::wstring& filter,
                                         const std::wstring& initialFileName, DWORD flags);

// The largest file whose content a page can receive: its base64 text, with the short
// answer around it, is one text the page can hold.
constexpr uint64_t kMaxFileForPage = (FB::kMaxPageText - 1024) / 4 * 3;

// The whole content of a file, read into one buffer of its size. A file that cannot be
// opened and anything that is not a regular file (a directory, a FIFO, a device) fail with
// ERROR_FILE_NOT_FOUND; a file of more than maxSize bytes fails before any of it is read,
// with a std::runtime_error saying the data is too large.
std::vector<BYTE> ReadWholeFile(const std::wstring& fileName, uint64_t maxSize);

// Replaces the file's content with the bytes, or creates the file; a link is written
// through to the file it names. A file the user may not write fails with
// ERROR_FILE_NOT_FOUND. The new content is built beside the file and put in its place at
// once, so a failure leaves the old file as it was; a file with several names, one of
// another owner and one in a directory the user may not write are written in place instead.
void WriteWholeFile(const std::wstring& fileName, const std::vector<BYTE>& bytes);

// A failure of boost.filesystem, which reports the C library's errno values here, as the
// Win32 error Windows gives for it; other errors unchanged.
boost::system::system_error Win32FileError(const boost::system::system_error& error);

}  // namespace qz::IO
