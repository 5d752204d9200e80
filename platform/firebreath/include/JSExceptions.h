// Errors that reach the page as script exceptions.
#pragma once

#include <stdexcept>
#include <string>

namespace FB {

struct script_error : std::runtime_error {
    explicit script_error(const std::string& error) : std::runtime_error(error) {}
};

struct invalid_arguments : script_error {
    invalid_arguments() : script_error("Invalid Arguments") {}
    explicit invalid_arguments(const std::string& error) : script_error(error) {}
};

struct invalid_member : script_error {
    explicit invalid_member(const std::string& memberName)
        : script_error("The specified member does not exist: " + memberName) {}
};

struct object_invalidated : script_error {
    object_invalidated() : script_error("This object is no longer valid") {}
};

}  // namespace FB
