// The registry: a small file-backed store of keys and typed values.
//
// Each key is a folder under the registry folder, each value a text file in
// its key's folder, so other processes (and people) can read it. A value is
// written to a temporary file that is then renamed over the old one, so a
// reader sees either the old or the new value, never half of one.
//
// Key paths are separated by '\' or '/'. Key and value names are kept as
// given (case counts); characters outside [A-Za-z0-9 _.-] are stored
// percent-encoded, and "." or ".." is never a valid key name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zem::plat {

inline constexpr char kRegistryDirEnv[] = "ZEM_REGISTRY_DIR";
inline constexpr char kDefaultRegistryDir[] = "/var/lib/zem/registry";
// The largest binary value accepted.
inline constexpr size_t kRegistryMaxBinary = 1u << 20;

// The registry folder: $ZEM_REGISTRY_DIR when set, else the setting, else
// /var/lib/zem/registry.
std::string registryDir();
// The setting; an empty folder restores the default.
void setRegistryDir(const std::string& dir);

class RegistryKey {
public:
    // Opens a key; with `create` the key and its parents are made when
    // missing. Null when the key is missing or its path is not valid.
    static std::unique_ptr<RegistryKey> open(const std::string& key, bool create);

    bool setDword(const std::string& name, uint32_t value);
    bool setBinary(const std::string& name, const void* data, size_t size);
    // Empty when the value is missing, of the other type or unreadable.
    std::optional<uint32_t> getDword(const std::string& name) const;
    std::optional<std::vector<uint8_t>> getBinary(const std::string& name) const;
    // True when the value is gone afterwards.
    bool deleteValue(const std::string& name);

    // The key's folder.
    const std::string& folder() const { return m_folder; }

private:
    explicit RegistryKey(std::string folder) : m_folder(std::move(folder)) {}
    bool write(const std::string& name, const std::string& text);
    std::optional<std::string> read(const std::string& name) const;

    std::string m_folder;
};

// Removes a key with its values and subkeys; true when it is gone afterwards.
bool deleteRegistryKey(const std::string& key);

}  // namespace zem::plat
