#include "common/Check.h"

#include <win32_category.h>

#include <stdexcept>
#include <string_view>

#include <boost/system/system_error.hpp>

namespace qz {

namespace {

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool EndsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool IsIdentifierChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Index of the bracket closing the one at `open`; brackets of the other kinds nest inside.
size_t MatchingClose(std::string_view text, size_t open) {
    const char opening = text[open];
    const char closing = opening == '(' ? ')' : opening == '<' ? '>' : ']';
    int depth = 0;
    for (size_t i = open; i < text.size(); ++i) {
        if (text[i] == opening) {
            ++depth;
        } else if (text[i] == closing && --depth == 0) {
            return i;
        }
    }
    return text.size() - 1;
}

// Reads "operator..." at i into name and returns the index after it: the symbol, "()",
// "[]", or a conversion's or allocation function's name up to its parameter list.
size_t ReadOperator(std::string_view text, size_t i, std::string& name) {
    const size_t start = i;
    i += std::string_view("operator").size();
    if (StartsWith(text.substr(i), "()")) {
        i += 2;
    } else if (StartsWith(text.substr(i), "[]")) {
        i += 2;
    } else if (i < text.size() && text[i] == ' ') {
        while (i < text.size() && text[i] != '(') {
            i = text[i] == '<' ? MatchingClose(text, i) + 1 : i + 1;
        }
    } else {
        while (i < text.size() &&
               std::string_view("+-*/%^&|~!=<>,").find(text[i]) != std::string_view::npos) {
            ++i;
        }
    }
    name.append(text.substr(start, i - start));
    return i;
}

bool AtOperator(std::string_view text, size_t i) {
    if (!StartsWith(text.substr(i), "operator")) return false;
    if (i > 0 && IsIdentifierChar(text[i - 1])) return false;
    const size_t after = i + std::string_view("operator").size();
    return after < text.size() && !IsIdentifierChar(text[after]);
}

// A lambda's closure type: "<lambda(int)>" (GCC), "(lambda at f.cpp:1:2)" or
// "(anonymous class)" (Clang).
bool IsLambdaGroup(std::string_view group) {
    return StartsWith(group, "<lambda") || StartsWith(group, "(lambda") ||
           group == "(anonymous class)";
}

std::string NameOf(std::string_view text) {
    std::string name;
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == ' ') {
            // Template arguments follow the name: " [with T = int]" or " [T = int]".
            if (i + 1 < text.size() && text[i + 1] == '[') break;
            name.clear();  // what came before was return type or specifier
            ++i;
        } else if (AtOperator(text, i)) {
            i = ReadOperator(text, i, name);
        } else if (c == '(' || c == '<') {
            const size_t close = MatchingClose(text, i);
            const std::string_view group = text.substr(i, close + 1 - i);
            const std::string_view rest = text.substr(close + 1);
            const bool startsComponent =
                name.find_first_not_of("*&") == std::string::npos || EndsWith(name, "::");
            if (IsLambdaGroup(group)) {
                name += "<lambda>";
                i = close + 1;
                if (StartsWith(rest, "::operator()")) i += std::string_view("::operator()").size();
            } else if (c == '<') {
                name.append(group);  // template arguments of a class or function
                i = close + 1;
            } else if (startsComponent && group.size() > 1 &&
                       (group[1] == '*' || group[1] == '&')) {
                // A function returning a pointer to function: "R (* f(args))(args)".
                return NameOf(group.substr(2, group.size() - 3));
            } else if (startsComponent) {
                name.append(group);  // "(anonymous namespace)"
                i = close + 1;
            } else if (StartsWith(rest, "::")) {
                i = close + 1;  // parameters of the function enclosing a lambda
            } else {
                break;  // the parameter list
            }
        } else {
            name += c;
            ++i;
        }
    }
    // Clang attaches the return type's declarator to the name: "qz::X &qz::X::operator=".
    const size_t first = name.find_first_not_of("*& ");
    return first == std::string::npos ? std::string() : name.substr(first);
}

}  // namespace

std::string QualifiedFunctionName(const char* prettyFunction) {
    return prettyFunction ? NameOf(prettyFunction) : std::string();
}

std::string PositionPrefix(const char* file, int line, const char* prettyFunction) {
    return "[" + std::string(file) + ":" + std::to_string(line) + "] " +
           QualifiedFunctionName(prettyFunction) + ": ";
}

std::ostream& operator<<(std::ostream& out, const CheckHead& head) {
    return out << PositionPrefix(head.site.file, head.site.line, head.site.function) << head.macro
               << "( " << head.site.expression;
}

namespace detail {

void WriteText(std::ostream& out, const char* text) { out << '"' << ToLocaleEncoding(text) << '"'; }

std::ostream& operator<<(std::ostream& out, const TraceHead& head) {
    return out << QualifiedFunctionName(head.site.function) << ": TRACE( " << head.site.expression;
}

void LogFailure(const CheckSite& site, const char* macro, const char* tail) {
    QZ_LOG(LogLevel::error) << CheckHead{site, macro} << tail << '\n';
}

void ThrowWin32(const CheckSite& site, const char* macro, uint32_t code, bool messageAsWhat) {
    const boost::system::error_code error(static_cast<int>(code), Win32Category());
    const std::string message = error.message();
    QZ_LOG(LogLevel::error) << CheckHead{site, macro} << " ) = [" << ToHexCode(code) << "] \""
                            << message << "\"\n";
    if (messageAsWhat) throw boost::system::system_error(error, message);
    throw boost::system::system_error(error);
}

void ThrowCode(const CheckSite& site, const char* tail, int code) {
    LogFailure(site, "CHECK_THROW", tail);
    throw boost::system::system_error(boost::system::error_code(code, Win32Category()));
}

void ThrowMessage(const CheckSite& site, const char* tail, const std::string& message) {
    LogFailure(site, "CHECK_THROW", tail);
    throw std::runtime_error(message);
}

void ThrowCopy(const CheckSite& site, const char* tail, const std::system_error& exception) {
    LogFailure(site, "CHECK_THROW", tail);
    // Copying the std::system_error part alone: handlers for the object's own type do
    // not catch it, the std::system_error handler does, with the same code and text.
    throw std::system_error(exception);
}

}  // namespace detail

HRESULT HrCheckThrow(const CheckSite& site, HRESULT hr) {
    if (hr < 0) detail::ThrowWin32(site, "HR_CHECK_THROW", static_cast<uint32_t>(hr), true);
    QZ_LOG(LogLevel::debug) << CheckHead{site, "HR_CHECK_THROW"} << " ) = " << ToHexCode(hr)
                            << '\n';
    return hr;
}

}  // namespace qz
