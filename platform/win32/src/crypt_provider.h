#pragma once
// Provider contexts, shared by the provider and hash sources.

#include "crypt_internal.h"

#include <map>
#include <memory>
#include <mutex>

namespace tesmar::win32::detail {

// One provider type of the table, with its default provider.
struct ProviderType {
    DWORD type = 0;
    std::wstring typeName;
    std::wstring providerName;
    std::vector<ALG_ID> algorithms;
};

using ProviderTable = std::vector<ProviderType>;

// The table of the platform root (or the built-in one), in type order. It is read once and
// kept, and read again when the file changes. Null with NTE_PROV_TYPE_ENTRY_BAD when it is
// malformed, or with the file error.
std::shared_ptr<const ProviderTable> ProviderTypes();

struct ProviderContext {
    ProviderType type;
    bool verify = false;
    bool machine = false;
    std::wstring container;
    std::string containerDirectory;  // empty for a verify context

    std::mutex mutex;  // guards what follows
    std::size_t nextAlgorithm = 0;
    std::vector<std::string> containers;  // PP_ENUMCONTAINERS snapshot
    std::size_t nextContainer = 0;
    std::map<DWORD, EvpPkeyPtr> keys;  // loaded on first use
};

std::shared_ptr<ProviderContext> LookupProvider(HCRYPTPROV handle);

// The key of the context's container, loaded on first use. Null with the last error set.
EvpPkeyPtr LoadKey(ProviderContext& context, DWORD keySpec);

}  // namespace tesmar::win32::detail

namespace tesmar::win32::detail {

// Integer handles for objects shared with the caller: 0 is never issued, and a handle that
// was never issued or is already released finds nothing instead of crashing.
template <class T>
class HandleTable {
public:
    ULONG_PTR Add(std::shared_ptr<T> object) {
        std::lock_guard<std::mutex> lock(mutex_);
        const ULONG_PTR handle = ++last_;
        objects_.emplace(handle, std::move(object));
        return handle;
    }
    std::shared_ptr<T> Find(ULONG_PTR handle) const {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = objects_.find(handle);
        return it == objects_.end() ? nullptr : it->second;
    }
    bool Remove(ULONG_PTR handle) {
        std::shared_ptr<T> object;  // destroyed outside the lock
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = objects_.find(handle);
        if (it == objects_.end()) return false;
        object = std::move(it->second);
        objects_.erase(it);
        return true;
    }

private:
    mutable std::mutex mutex_;
    ULONG_PTR last_ = 0;
    std::map<ULONG_PTR, std::shared_ptr<T>> objects_;
};

}  // namespace tesmar::win32::detail
