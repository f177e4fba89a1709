#include "shared/secure_storage.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "shared/console.h"
#include "shared/platform.h"
#include "shared/protect.h"
#include "shared/text.h"

namespace wendrel::shared {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 4> kProtectedKeys = {
    "api_jwt_token", "google_access_token", "google_refresh_token", "oauth_code_verifier"};

// Guards the store file for the whole process: every read of it, and every
// change from its read to the end of its write.
std::mutex& store_lock() {
    static std::mutex lock;
    return lock;
}

// Taken (after store_lock) around every change from its read to the end of its
// write: a second copy of the app must not bring back a key we removed, or
// lose one we saved. Beside the store, so one lock file serves one store.
std::expected<platform::ExclusiveLock, std::string> lock_writers(const fs::path& store_path) {
    const fs::path dir = store_path.has_parent_path() ? store_path.parent_path() : fs::path(".");
    if (auto made = platform::create_private_dir(dir); !made) return std::unexpected(made.error());
    return platform::ExclusiveLock::acquire(store_path.string() + ".lock");
}

// "line L column C" of the byte at `index` (0-based); past the end, the
// column is that of the last character read.
std::string position(std::string_view text, std::size_t index) {
    const std::size_t end = std::min(index, text.size());
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < end; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    const std::size_t column = index >= text.size() ? end - line_start : end - line_start + 1;
    return "at line " + std::to_string(line) + " column " + std::to_string(column);
}

// A found value's kind without its content: a string in the store may be a credential.
std::string kind_of(const json::Value& v) { return v.is_string() ? "string" : json::describe(v); }

// The store file's text as one JSON object. The parser's own messages quote
// the input, so the texts here are built from the fault's kind and place only.
std::expected<StoreMap, std::string> parse_store(std::string_view text) {
    // nlohmann would skip a byte order mark; the file format has none.
    if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected("expected value " + position(text, 0));
    if (const auto deep = json::first_too_deep(text)) {
        return std::unexpected("recursion limit exceeded " + position(text, *deep));
    }
    int depth = 0;
    bool complete = false;
    json::Value parsed;
    try {
        parsed = json::Value::parse(
            text.begin(), text.end(),
            [&](int, json::Value::parse_event_t event, json::Value&) {
                using E = json::Value::parse_event_t;
                switch (event) {
                    case E::object_start:
                    case E::array_start: ++depth; break;
                    case E::object_end:
                    case E::array_end:
                        if (--depth == 0) complete = true;
                        break;
                    case E::value:
                        if (depth == 0) complete = true;
                        break;
                    case E::key: break;
                }
                return true;
            });
    } catch (const json::Value::parse_error& e) {
        // `byte` counts from 1 and points at the last character read.
        const std::size_t at = e.byte == 0 ? 0 : e.byte - 1;
        if (complete) return std::unexpected("trailing characters " + position(text, at));
        if (at >= text.size()) return std::unexpected("EOF while parsing a value " + position(text, text.size()));
        return std::unexpected("syntax error " + position(text, at));
    } catch (const std::exception&) {
        return std::unexpected(std::string("syntax error"));
    }
    if (!parsed.is_object()) {
        const std::size_t first = text.find_first_not_of(" \t\r\n");
        return std::unexpected("invalid type: " + kind_of(parsed) + ", expected a map " +
                               position(text, first == std::string_view::npos ? 0 : first));
    }
    StoreMap map;
    for (auto& [key, value] : parsed.items()) map.emplace(key, std::move(value));
    return map;
}

// The file's form: two-space indentation, ": ", UTF-8 kept, no final line break.
std::expected<std::string, std::string> serialise(const json::Value& v) {
    try {
        return v.dump(2, ' ', false, json::Value::error_handler_t::strict);
    } catch (const json::Value::exception& e) {
        // "[json.exception.type_error.316] invalid UTF-8 byte at index 3: 0xFF":
        // the reason names a position and a byte, never the text around it.
        std::string_view what = e.what();
        if (const auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
        return std::unexpected(std::string(what));
    }
}

// Rust-style debug list of the key names: ["a", "b\"c"].
std::string key_list(const StoreMap& map) {
    std::string out = "[";
    bool first = true;
    for (const auto& [key, value] : map) {
        if (!first) out += ", ";
        first = false;
        std::string shown = json::describe(json::Value(key));  // string "..."
        out.append(shown, std::string_view("string ").size());
    }
    out += ']';
    return out;
}

}  // namespace

bool is_protected_key(std::string_view key) {
    return std::find(kProtectedKeys.begin(), kProtectedKeys.end(), key) != kProtectedKeys.end();
}

void debug_line(std::string_view line) { print_line(line); }

namespace detail {
std::expected<void, std::string> check_serialisable(const json::Value& v) {
    auto text = serialise(v);
    if (!text) return std::unexpected(std::move(text.error()));
    return {};
}
}  // namespace detail

SecureStorage SecureStorage::create() {
    const fs::path dir = platform::local_data_dir().value_or(fs::path(".")) / kStoreFolder;
    std::error_code ec;
    // A failure here shows up as the first write's error.
    if (!fs::exists(dir, ec)) (void)platform::create_private_dir(dir);
    return SecureStorage(dir / kStoreFile);
}

SecureStorage::SecureStorage(fs::path store_path) : store_path_(std::move(store_path)) {}

void SecureStorage::fill_cache(const StoreMap& map) {
    std::lock_guard lock(cache_mutex_);
    cache_ = map;
}

std::expected<std::optional<StoreMap>, std::string> SecureStorage::read_file_locked() {
    auto bytes = platform::read_file(store_path_);
    if (!bytes) {
        if (bytes.error().missing) return std::optional<StoreMap>{};
        return std::unexpected("ストアファイルの読み込みに失敗: " + bytes.error().text);
    }
    if (!text::is_valid_utf8(*bytes)) {
        return std::unexpected(std::string("ストアファイルの読み込みに失敗: stream did not contain valid UTF-8"));
    }
    auto map = parse_store(*bytes);
    if (!map) return std::unexpected("JSONのパースに失敗: " + map.error());
    return std::optional<StoreMap>(std::move(*map));
}

std::expected<void, std::string> SecureStorage::write_file_locked(const StoreMap& map) {
    auto text = serialise(json::Value(map));
    if (!text) return std::unexpected("JSONのシリアライズに失敗: " + text.error());
    // Every writer holds the writers' lock, so a temp file seen now belongs to one that died.
    platform::remove_stale_temp_files(store_path_);
    if (auto written = platform::write_file_atomically(store_path_, *text, 0600); !written) {
        return std::unexpected("ストアファイルの書き込みに失敗: " + written.error());
    }
    fill_cache(map);
    return {};
}

std::expected<StoreMap, std::string> SecureStorage::load_store() {
    {
        std::lock_guard lock(cache_mutex_);
        if (cache_) return *cache_;
    }
    std::lock_guard store(store_lock());
    auto map = read_file_locked();
    if (!map) return std::unexpected(std::move(map.error()));
    // A missing file leaves the cache empty, so a later read sees a file
    // that another handle creates.
    if (!*map) return StoreMap{};
    fill_cache(**map);
    return std::move(**map);
}

std::expected<void, std::string> SecureStorage::save_store(const StoreMap& map) {
    std::lock_guard store(store_lock());
    auto writers = lock_writers(store_path_);
    if (!writers) return std::unexpected("ストアファイルの書き込みに失敗: " + writers.error());
    return write_file_locked(map);
}

std::expected<void, std::string> SecureStorage::change(const Edit& edit, const std::function<void()>& saved) {
    std::lock_guard store(store_lock());
    auto writers = lock_writers(store_path_);
    if (!writers) return std::unexpected("ストアファイルの書き込みに失敗: " + writers.error());
    // Never the cache: another handle may have written the file since.
    auto loaded = read_file_locked();
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    StoreMap map = loaded->value_or(StoreMap{});
    if (auto edited = edit(map); !edited) return edited;
    if (auto written = write_file_locked(map); !written) return written;
    if (saved) saved();
    return {};
}

std::expected<json::Value, std::string> SecureStorage::stored_form(std::string_view key, std::string_view value) {
    if (!is_protected_key(key)) return json::Value(value);
    auto stored = protect::protect(value);
    if (!stored) return std::unexpected("データ保護に失敗: " + stored.error());
    return json::Value(std::move(*stored));
}

std::optional<std::string> SecureStorage::plain_form(std::string_view key, std::string stored) {
    // A protected key without the marker is a plain value from an older file.
    if (is_protected_key(key) && protect::is_protected(stored)) return protect::unprotect(stored);
    return stored;
}

std::expected<std::optional<std::string>, std::string> SecureStorage::get_string(std::string_view key) {
    const std::string k(key);
    debug_line("🔍 get_string: キー '" + k + "' を取得中...");
    auto map = load_store();
    if (!map) return std::unexpected(std::move(map.error()));
    debug_line("🔍 ストアに含まれるキー数: " + std::to_string(map->size()));
    debug_line("🔍 ストアのキー一覧: " + key_list(*map));

    const auto it = map->find(k);
    if (it == map->end()) {
        debug_line("❌ キー '" + k + "' が見つかりません");
        return std::optional<std::string>{};
    }
    debug_line("✅ キー '" + k + "' が見つかりました");
    if (!it->second.is_string()) {
        debug_line("⚠️ 値が文字列ではありません");
        return std::optional<std::string>{};
    }
    auto value = plain_form(key, it->second.get<std::string>());
    if (!value) return std::optional<std::string>{};
    debug_line("✅ 値の長さ: " + std::to_string(value->size()));
    return value;
}

std::expected<void, std::string> SecureStorage::set_string(std::string_view key, std::string_view value) {
    const std::string k(key);
    return change(
        [&](StoreMap& map) -> std::expected<void, std::string> {
            auto stored = stored_form(key, value);
            if (!stored) return std::unexpected(std::move(stored.error()));
            map[k] = std::move(*stored);
            return {};
        },
        [&] { debug_line("💾 保存成功: " + k + " (長さ: " + std::to_string(value.size()) + ")"); });
}

std::expected<void, std::string> SecureStorage::set_value(std::string_view key, json::Value value) {
    const std::string k(key);
    return change(
        [&](StoreMap& map) -> std::expected<void, std::string> {
            map[k] = std::move(value);
            return {};
        },
        [&] { debug_line("💾 JSON保存成功: " + k); });
}

std::expected<void, std::string> SecureStorage::remove_key(std::string_view key) {
    return change([&](StoreMap& map) -> std::expected<void, std::string> {
        map.erase(std::string(key));
        return {};
    });
}

}  // namespace wendrel::shared
