// The plug-in module loaded for the FireWyrm road, and its colony.
#pragma once

#include <string>

#include "FireWyrm.h"

namespace firewyrm {

class WyrmModule {
public:
    // Loads the module; throws std::runtime_error when it or its entry points are missing.
    explicit WyrmModule(const std::string& path);
    WyrmModule(const WyrmModule&) = delete;
    WyrmModule& operator=(const WyrmModule&) = delete;
    ~WyrmModule();

    // Starts the colony; throws std::runtime_error when the module refuses.
    void init(const FWHostFuncs& hostFuncs);
    void finit();
    const FWColonyFuncs& colony() const { return m_colony; }

private:
    void* m_handle = nullptr;
    FireWyrm_Init_t m_init = nullptr;
    FireWyrm_Finit_t m_finit = nullptr;
    FWColonyFuncs m_colony{};
    bool m_started = false;
};

}  // namespace firewyrm
