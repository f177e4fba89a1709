// The user settings: one UserConfig kept in <roaming>/wendrel/config.json,
// its database token stored protected, and the error type of the settings.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shared/json.h"

namespace wendrel::features::config {

struct UserConfig {
    std::string user_id;
    std::string user_name;
    std::string turso_database_url;
    std::string turso_auth_token;  // plain in memory; protected in the file
    bool auto_sync = false;

    bool operator==(const UserConfig&) const = default;

    // Compact, members in declaration order.
    std::string write_json() const;
};

// Object (any order, unknown members ignored) or an array of the five values
// in order; the reader texts of json.h, naming "struct UserConfig".
std::expected<UserConfig, std::string> read_user_config(const json::Value& v);

// "UserConfig { user_id: "…", …, turso_auth_token: <length N>, auto_sync: true }"
std::string debug_form(const UserConfig& c);

// The reply of get_user_config: `config` is written as null when absent.
struct ConfigResponse {
    bool success = false;
    std::string message;
    std::optional<UserConfig> config;

    std::string write_json() const;
};

// The reply of set_user_config.
struct ConfigResult {
    bool success = false;
    std::string message;

    std::string write_json() const;
};

// --- errors --------------------------------------------------------------------

struct AppError {
    enum class Kind { Api, Network, Config, Storage, AuthFailed, Auth };
    Kind kind;
    std::string detail;  // empty for AuthFailed

    static AppError api(std::string d) { return {Kind::Api, std::move(d)}; }
    static AppError network(std::string d) { return {Kind::Network, std::move(d)}; }
    static AppError config(std::string d) { return {Kind::Config, std::move(d)}; }
    static AppError storage(std::string d) { return {Kind::Storage, std::move(d)}; }
    static AppError auth_failed() { return {Kind::AuthFailed, {}}; }
    static AppError auth(std::string d) { return {Kind::Auth, std::move(d)}; }

    bool operator==(const AppError&) const = default;

    // The Japanese text the user sees.
    std::string user_message() const;
};

struct IoError {
    enum class Kind { NotFound, PermissionDenied, Other };
    Kind kind = Kind::Other;
    std::string text;  // the system's description
};

// The platform layer reports the system's description (strerror); the kind
// is read back from it.
IoError io_error_from_text(std::string text);

AppError config_error_from_io(const IoError& e);
AppError config_error_from_json(std::string_view description);

// --- the file ------------------------------------------------------------------

// What the settings need from the system. Tests swap single members to inject
// faults (no roaming folder, access denied, protection failing).
struct SettingsIo {
    std::function<std::optional<std::filesystem::path>()> roaming_dir;
    std::function<bool(const std::filesystem::path&)> exists;
    std::function<std::expected<void, IoError>(const std::filesystem::path&)> create_dir;
    // nullopt: no file at that path.
    std::function<std::expected<std::optional<std::string>, IoError>(const std::filesystem::path&)> read;
    std::function<std::expected<void, IoError>(const std::filesystem::path&, std::string_view)> write;
    std::function<std::expected<std::string, std::string>(std::string_view)> protect;
    std::function<std::optional<std::string>(std::string_view)> unprotect;
};

// The platform layer: XDG folders, atomic writes, per-user data protection.
const SettingsIo& system_io();

// <roaming>/wendrel/config.json; creates the folder when nothing is there.
std::expected<std::filesystem::path, AppError> config_file_path(const SettingsIo& io = system_io());
// nullopt when there is no file.
std::expected<std::optional<UserConfig>, AppError> load_user_config(const SettingsIo& io = system_io());
std::expected<void, AppError> save_user_config(const UserConfig& config, const SettingsIo& io = system_io());

// The file's text for `config` (two-space indentation, members in declaration
// order, no final line break) with `stored_token` as the token's value.
std::string file_text(const UserConfig& config, std::string_view stored_token);

// Parses the file's text: one JSON value and nothing but white space after it,
// no byte-order mark, a declared member at most once. The fault's kind and
// position on failure ("trailing characters at line 2 column 1"), never the input.
std::expected<json::Value, std::string> parse_file_text(std::string_view text);

}  // namespace wendrel::features::config
