#include "common/Common.FireBreath.h"

#include <sstream>

#include <boost/system/system_error.hpp>
#include <win32_category.h>

#include "common/Convert.h"

namespace qz {

namespace detail {

std::wstring Widen(const std::string& text) {
    std::wstring wide;
    wide.reserve(text.size());
    for (char c : text) wide += static_cast<wchar_t>(static_cast<unsigned char>(c));
    return wide;
}

void ThrowParameterNotFound(const char* name) {
    throw L"Cant find parameter \"" + Widen(name) + L"\".";
}

void ThrowParameterNotConvertible(const char* name, const FB::bad_variant_cast& e) {
    throw L"Cant cast parameter \"" + Widen(name) + L"\" from \"" + Widen(e.from) + L"\" to \"" +
        Widen(e.to) + L"\".";
}

}  // namespace detail

bool InvokeProgress(const FB::JSObjectPtr& callback, int percentage) {
    if (!callback) return true;
    const std::string prefix = QZ_POSITION_PREFIX();
    std::ostringstream error;
    try {
        std::vector<std::string> names;
        callback->getMemberNames(names);
        for (const std::string& name : names) {
            if (name != "progress") continue;
            std::ostringstream text;
            text << percentage;
            callback->Invoke("progress", FB::VariantList{text.str()});
            break;
        }
        return true;
    } catch (const boost::system::system_error& e) {
        error << "boost::system::system_error = [" << ToHexCode(e.code().value()) << "] \""
              << Utf8OfNarrow(e.what()) << "\"";
    } catch (const std::system_error& e) {
        error << "std::system_error = [" << ToHexCode(e.code().value()) << "] \""
              << Utf8OfNarrow(e.what()) << "\"";
    } catch (const std::exception& e) {
        error << "std::exception = \"" << Utf8OfNarrow(e.what()) << "\"";
    } catch (const std::wstring& e) {
        error << "std::wstring = \"" << ToUtf8(e) << "\"";
    } catch (const std::string& e) {
        error << "std::string = \"" << Utf8OfNarrow(e.c_str()) << "\"";
    } catch (const wchar_t* e) {
        error << "wchar_t* = \"" << ToUtf8(e ? e : L"") << "\"";
    } catch (const char* e) {
        error << "char* = \"" << Utf8OfNarrow(e) << "\"";
    } catch (int e) {
        error << "int = [" << ToHexCode(e) << "] \"" << Win32Category().message(e) << "\"";
    } catch (...) {
        error << "Unknown error.";
    }
    QZ_LOG(LogLevel::error) << prefix << error.str() << "\n";
    return true;
}

}  // namespace qz
