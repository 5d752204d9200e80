#include "WyrmModule.h"

#include <dlfcn.h>

#include <stdexcept>

namespace firewyrm {

WyrmModule::WyrmModule(const std::string& path) {
    m_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_handle) throw std::runtime_error(std::string("Cannot load the module: ") + dlerror());
    m_init = reinterpret_cast<FireWyrm_Init_t>(dlsym(m_handle, "FireWyrm_Init"));
    m_finit = reinterpret_cast<FireWyrm_Finit_t>(dlsym(m_handle, "FireWyrm_Finit"));
    if (!m_init || !m_finit) throw std::runtime_error("The module has no FireWyrm entry points");
}

// The module stays mapped: detached workers of the plug-in may still run in it, and the
// process ends right after this.
WyrmModule::~WyrmModule() { finit(); }

void WyrmModule::init(const FWHostFuncs& hostFuncs) {
    m_colony = FWColonyFuncs{};
    m_colony.size = sizeof m_colony;
    m_colony.version = FW_INTERFACE_VERSION;
    FW_RESULT result = m_init(&hostFuncs, &m_colony);
    if (result != FW_SUCCESS)
        throw std::runtime_error("FireWyrm_Init failed with " + std::to_string(result));
    m_started = true;
}

void WyrmModule::finit() {
    if (!m_started) return;
    m_started = false;
    m_finit();
}

}  // namespace firewyrm
