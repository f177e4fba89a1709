// The secure store: one JSON object file per user holding the service token,
// the Google token set, the user profile, the sign-in attempt's values and the
// offline-mode record. Credentials are kept protected (shared/protect.h).
// Debug lines go to standard output and name keys and lengths, never values.
#pragma once

#include <concepts>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "shared/json.h"

namespace wendrel::shared {

struct StoredTokens;

// Key -> value as kept in the file; protected keys hold their stored form.
using StoreMap = std::map<std::string, json::Value>;

inline constexpr std::string_view kStoreFolder = "com.corvaneth.wendrel";
inline constexpr std::string_view kStoreFile = "wendrel-secure.json";

// The keys whose values are credentials and are stored protected.
bool is_protected_key(std::string_view key);

// A record kept under one key: `to_stored_json()` gives its in-memory JSON
// (or the reason it has none), `read_stored(value)` reads it back.
template <class T>
concept StoredRecord = requires(const T& record, const json::Value& v) {
    { T::read_stored(v) } -> std::same_as<std::expected<T, std::string>>;
    record.to_stored_json();
};

// One handle per use. Reads go through the handle's cache once it is filled;
// every change takes the process-wide store lock and the lock file beside the
// store (shared with other copies of the app), reads the file afresh and
// writes it whole before releasing them.
class SecureStorage {
public:
    // The store under the local data folder (or "."), whose folder is made
    // here when missing. Never fails. (`new` elsewhere; C++ reserves the name.)
    static SecureStorage create();
    // A handle on a store file elsewhere; its folder is made on the first write.
    explicit SecureStorage(std::filesystem::path store_path);

    SecureStorage(const SecureStorage&) = delete;
    SecureStorage& operator=(const SecureStorage&) = delete;

    const std::filesystem::path& store_path() const { return store_path_; }

    // Absent when the key is missing, not a string or cannot be unprotected.
    std::expected<std::optional<std::string>, std::string> get_string(std::string_view key);
    std::expected<void, std::string> set_string(std::string_view key, std::string_view value);

    template <StoredRecord T>
    std::expected<std::optional<T>, std::string> get_json(std::string_view key);
    template <StoredRecord T>
    std::expected<void, std::string> set_json(std::string_view key, const T& record);

    // Rewrites the file even when the key was absent.
    std::expected<void, std::string> remove_key(std::string_view key);

    // The handle's cache when filled, else the file (under the store lock).
    std::expected<StoreMap, std::string> load_store();
    // Writes the whole map under the store's locks and makes it the cache.
    std::expected<void, std::string> save_store(const StoreMap& map);

    // The token set under `prefix` (shared/stored_tokens.h).
    std::expected<void, std::string> save_tokens(std::string_view prefix, const StoredTokens& tokens);
    std::expected<std::optional<StoredTokens>, std::string> get_tokens(std::string_view prefix);
    std::expected<void, std::string> clear_tokens(std::string_view prefix);

private:
    using Edit = std::function<std::expected<void, std::string>(StoreMap&)>;
    // One change: store locks, fresh read of the file, edit, write, cache.
    // `saved` runs after a successful write, still under the locks.
    std::expected<void, std::string> change(const Edit& edit, const std::function<void()>& saved = {});
    // Both need the store lock held by the caller, writing also the lock
    // file. Reading gives nullopt when there is no file.
    std::expected<std::optional<StoreMap>, std::string> read_file_locked();
    std::expected<void, std::string> write_file_locked(const StoreMap& map);

    // set_json's change once the record is JSON.
    std::expected<void, std::string> set_value(std::string_view key, json::Value value);
    // What the file keeps under `key`: protected when the key is a credential.
    static std::expected<json::Value, std::string> stored_form(std::string_view key, std::string_view value);
    // A stored string with its protection removed; nullopt when it cannot be.
    static std::optional<std::string> plain_form(std::string_view key, std::string stored);
    void fill_cache(const StoreMap& map);

    std::filesystem::path store_path_;
    std::mutex cache_mutex_;
    std::optional<StoreMap> cache_;
};

namespace detail {
// Why `v` could not be written to the file (text that is not UTF-8), if so.
std::expected<void, std::string> check_serialisable(const json::Value& v);
}  // namespace detail

// One debug line on standard output, written whole.
void debug_line(std::string_view line);

template <StoredRecord T>
std::expected<std::optional<T>, std::string> SecureStorage::get_json(std::string_view key) {
    auto map = load_store();
    if (!map) return std::unexpected(std::move(map.error()));
    const auto it = map->find(std::string(key));
    if (it == map->end()) return std::optional<T>{};
    auto record = T::read_stored(it->second);
    if (!record) {
        return std::unexpected("JSONデシリアライズに失敗しました (" + std::string(key) + "): " + record.error());
    }
    return std::optional<T>(std::move(*record));
}

template <StoredRecord T>
std::expected<void, std::string> SecureStorage::set_json(std::string_view key, const T& record) {
    const auto serialise_error = [&](const std::string& why) {
        return std::unexpected("JSONシリアライズに失敗しました (" + std::string(key) + "): " + why);
    };
    json::Value value;
    using Made = decltype(record.to_stored_json());
    if constexpr (std::is_same_v<Made, json::Value>) {
        value = record.to_stored_json();
    } else {
        auto made = record.to_stored_json();
        if (!made) return serialise_error(made.error());
        value = std::move(*made);
    }
    if (auto ok = detail::check_serialisable(value); !ok) return serialise_error(ok.error());
    return set_value(key, std::move(value));
}

}  // namespace wendrel::shared
