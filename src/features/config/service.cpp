/*
 * Keeps the user's settings in config.json inside a wendrel folder under the roaming data
 * directory, with every file and protection step going through a SettingsIo. Loading resolves the
 * path (creating the folder), reads the bytes and checks them for UTF-8. It then parses them with
 * a SAX builder that rejects repeated top-level members and reports faults only by kind and
 * position, reads the record through the member table and unprotects a protected token. Saving
 * checks every text field for UTF-8, protects the token and writes a fixed layout atomically. IO
 * failures become IoError and then AppError, whose user_message gives the page its text.
 */
#include "features/config/service.h"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "features/oauth/api_client.h"
#include "shared/env.h"
#include "shared/log.h"
#include "shared/platform.h"
#include "shared/protect.h"
#include "shared/text.h"

namespace wendrel::features::config {
namespace {

constexpr std::string_view kTarget = "tidewell_lib::features::config::service";
constexpr std::string_view kFolder = "wendrel";
constexpr std::string_view kFile = "config.json";
// Zero-based position of turso_auth_token in kMembers; it must change if the member order changes.
constexpr std::size_t kTokenIndex = 3;  // in the array form

using Member = json::MemberSpec<UserConfig>;

// One reader per text member, chosen by the member pointer; the field is written only when the
// value is a string, otherwise the read's error text is returned.
template <std::string UserConfig::*field>
std::optional<std::string> read_text(UserConfig& c, const json::Value& v) {
    auto r = json::read_string(v);
    if (!r) return std::move(r.error());
    c.*field = std::move(*r);
    return std::nullopt;
}

std::optional<std::string> read_auto_sync(UserConfig& c, const json::Value& v) {
    auto r = json::read_bool(v);
    if (!r) return std::move(r.error());
    c.auto_sync = *r;
    return std::nullopt;
}

// kTokenIndex counts on the order here, and Builder::key checks every name listed here for
// duplicates.
constexpr Member kMembers[] = {
    {"user_id", false, &read_text<&UserConfig::user_id>},
    {"user_name", false, &read_text<&UserConfig::user_name>},
    {"turso_database_url", false, &read_text<&UserConfig::turso_database_url>},
    {"turso_auth_token", false, &read_text<&UserConfig::turso_auth_token>},
    {"auto_sync", false, &read_auto_sync},
};
constexpr json::RecordSpec<UserConfig> kSpec{"struct UserConfig", kMembers};

// Exact, case-sensitive comparison against the five names.
bool declared(std::string_view key) {
    for (const Member& m : kMembers) {
        if (m.name == key) return true;
    }
    return false;
}

// --- parsing the file ------------------------------------------------------------

// Builds the value and keeps what a fault report needs: nesting and whether
// the top-level value is already complete. Mirrors nlohmann's own DOM builder,
// plus the duplicate check it lacks.
class Builder final : public nlohmann::json_sax<json::Value> {
public:
    json::Value root;
    // Set once the top-level value has ended; a fault after that is reported as trailing
    // characters.
    bool complete = false;
    std::optional<std::string> duplicate;  // a declared member met twice
    // These pointers stay valid because only the innermost open container gains elements while it
    // is open; its ancestors' storage does not move until it is popped.
    std::vector<json::Value*> open;        // containers being filled

    bool null() override { return add(nullptr); }
    bool boolean(bool v) override { return add(v); }
    bool number_integer(number_integer_t v) override { return add(v); }
    bool number_unsigned(number_unsigned_t v) override { return add(v); }
    bool number_float(number_float_t v, const string_t&) override { return add(v); }
    bool string(string_t& v) override { return add(std::move(v)); }
    // Returning false stops the parse with no fault position, which parse_file_text reports as
    // invalid JSON.
    bool binary(binary_t&) override { return false; }  // never produced by JSON text

    bool start_object(std::size_t) override {
        json::Value* slot = place(json::Value::object());
        open.push_back(slot);
        return true;
    }
    bool key(string_t& k) override {
        json::Value& object = *open.back();
        // Only the record's own members are checked; others are dropped anyway.
        if (open.size() == 1 && declared(k) && object.contains(k)) {
            duplicate = k;
            // Stops the parse with duplicate set and no fault_position, so the duplicate message
            // is the one reported.
            return false;
        }
        // operator[] creates the slot, and place() fills it when the value arrives.
        pending_ = &object[k];
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override {
        json::Value* slot = place(json::Value::array());
        open.push_back(slot);
        return true;
    }
    bool end_array() override { return close(); }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception&) override {
        // parse_file_text reads a position past the text's end as running out of input.
        fault_position = position;
        return false;
    }

    std::optional<std::size_t> fault_position;

private:
    // The first value becomes root; inside an array the value is appended and the new element's
    // address returned; inside an object it fills the slot that key() left.
    json::Value* place(json::Value v) {
        if (open.empty()) {
            root = std::move(v);
            return &root;
        }
        json::Value& top = *open.back();
        if (top.is_array()) {
            top.push_back(std::move(v));
            return &top.back();
        }
        *pending_ = std::move(v);
        return pending_;
    }
    bool add(json::Value v) {
        place(std::move(v));
        // Only a scalar at the top level completes here, e.g. the whole text 5.
        if (open.empty()) complete = true;
        return true;
    }
    bool close() {
        open.pop_back();
        // Closing the outermost container is what completes an object or array root.
        if (open.empty()) complete = true;
        return true;
    }

    json::Value* pending_ = nullptr;
};

// " at line L column C" for the bytes read so far (serde's convention: a
// line break moves to the next line's column 0).
std::string where(std::string_view text, std::size_t read) {
    const std::string_view seen = text.substr(0, std::min(read, text.size()));
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        if (seen[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(seen.size() - line_start);
}

// Whether the text ends inside an unclosed string.
bool ends_in_string(std::string_view text) {
    bool in_string = false;
    bool escaped = false;
    for (const char ch : text) {
        // A backslash only counts inside a string. Example: {"a": "b\" ends inside a string,
        // because the escaped quote does not close it.
        if (escaped) escaped = false;
        else if (in_string && ch == '\\') escaped = true;
        else if (ch == '"') in_string = !in_string;
    }
    return in_string;
}

// --- rendering for the log -------------------------------------------------------

std::string length_of(const json::Value& v) {
    // A string counts its bytes; any other value counts its compact text, e.g. 1234 gives 4.
    return std::to_string(v.is_string() ? v.get_ref<const std::string&>().size() : json::dump_compact(v).size());
}

// Every credential member, at any depth, shows its length only.
void hide_credentials(json::Value& v) {
    if (v.is_object()) {
        for (auto& [name, member] : v.items()) {
            // A credential member is replaced whole, even when it is an object or array, so
            // nothing below it is visited.
            if (json::is_credential_member(name)) member = "<length " + length_of(member) + ">";
            else hide_credentials(member);
        }
    } else if (v.is_array()) {
        for (auto& element : v) hide_credentials(element);
    }
}

// The content lines show the file's values but only the credentials' lengths,
// the token's also in the array form, where it has no name.
std::string redacted_content(std::string_view text, const std::expected<json::Value, std::string>& parsed) {
    // Text that does not parse is never shown, only its size in bytes.
    if (!parsed) return "<JSON として読めない内容: " + std::to_string(text.size()) + " バイト>";
    json::Value shown = *parsed;
    // The array form has no names for hide_credentials to match, so the token is hidden by its
    // position.
    if (shown.is_array() && shown.size() > kTokenIndex) {
        shown[kTokenIndex] = "<length " + length_of(shown[kTokenIndex]) + ">";
    }
    hide_credentials(shown);
    return json::dump_compact(shown);
}

// --- the system ------------------------------------------------------------------

SettingsIo make_system_io() {
    SettingsIo io;
    io.roaming_dir = [] { return platform::roaming_data_dir(); };
    io.exists = [](const std::filesystem::path& p) {
        std::error_code ec;
        return std::filesystem::exists(p, ec);  // an unreadable path counts as missing; creating it then says why
    };
    io.create_dir = [](const std::filesystem::path& p) -> std::expected<void, IoError> {
        auto r = platform::create_private_dir(p);
        if (!r) return std::unexpected(io_error_from_text(std::move(r.error())));
        return {};
    };
    io.read = [](const std::filesystem::path& p) -> std::expected<std::optional<std::string>, IoError> {
        auto r = platform::read_file(p);
        if (r) return std::optional<std::string>(std::move(*r));
        // A missing file is not an error: it reads as no content, which load_user_config answers
        // with no config.
        if (r.error().missing) return std::optional<std::string>();
        return std::unexpected(io_error_from_text(std::move(r.error().text)));
    };
    io.write = [](const std::filesystem::path& p, std::string_view bytes) -> std::expected<void, IoError> {
        // Mode 0600 leaves the file readable and writable by its owner only.
        auto r = platform::write_file_atomically(p, bytes, 0600);
        if (!r) return std::unexpected(io_error_from_text(std::move(r.error())));
        return {};
    };
    io.protect = [](std::string_view plain) { return protect::protect(plain); };
    io.unprotect = [](std::string_view stored) { return protect::unprotect(stored); };
    return io;
}

}  // namespace

IoError io_error_from_text(std::string text) {
    // Classified only by how the text ends: a text ending in the system's message for EACCES or
    // EPERM is PermissionDenied, one for ENOENT is NotFound, and anything else is Other.
    const auto ends_with_message = [&](int code) { return text.ends_with(std::generic_category().message(code)); };
    IoError::Kind kind = IoError::Kind::Other;
    if (ends_with_message(EACCES) || ends_with_message(EPERM)) kind = IoError::Kind::PermissionDenied;
    else if (ends_with_message(ENOENT)) kind = IoError::Kind::NotFound;
    return {kind, std::move(text)};
}

// --- records ---------------------------------------------------------------------

std::string UserConfig::write_json() const {
    json::Writer w;
    // The full token is written here; the save path's debug log replaces it with a length before
    // calling this.
    w.begin_object()
        .key("user_id").string(user_id)
        .key("user_name").string(user_name)
        .key("turso_database_url").string(turso_database_url)
        .key("turso_auth_token").string(turso_auth_token)
        .key("auto_sync").boolean(auto_sync)
        .end_object();
    return w.take();
}

std::string ConfigResponse::write_json() const {
    json::Writer w;
    w.begin_object().key("success").boolean(success).key("message").string(message).key("config");
    // The config is nested as its own JSON text, or null when the reply carries none.
    if (config) w.raw(config->write_json());
    else w.null();
    w.end_object();
    return w.take();
}

std::string ConfigResult::write_json() const {
    json::Writer w;
    w.begin_object().key("success").boolean(success).key("message").string(message).end_object();
    return w.take();
}

std::expected<UserConfig, std::string> read_user_config(const json::Value& v) { return json::read_record(v, kSpec); }

std::string debug_form(const UserConfig& c) {
    std::string out = "UserConfig { user_id: " + json::quote(c.user_id);
    out += ", user_name: " + json::quote(c.user_name);
    out += ", turso_database_url: " + json::quote(c.turso_database_url);
    out += ", turso_auth_token: <length " + std::to_string(c.turso_auth_token.size()) + ">";
    out += ", auto_sync: ";
    out += c.auto_sync ? "true" : "false";
    out += " }";
    return out;
}

// --- errors ----------------------------------------------------------------------

std::string AppError::user_message() const {
    switch (kind) {
        case Kind::Api: return "API エラー: " + detail + "。後で再試行してください。";
        case Kind::Network:
            // Network details are matched by substring: one mentioning a timeout or a connection
            // gets a fixed hint, and anything else shows the detail itself.
            if (detail.find("タイムアウト") != std::string::npos)
                return "リクエストがタイムアウトしました。ネットワーク接続を確認してください。";
            if (detail.find("接続") != std::string::npos)
                return "ネットワークに接続できません。インターネット接続を確認してください。";
            return "ネットワークエラー: " + detail;
        case Kind::Config: return "設定エラー: " + detail + "。システム管理者に連絡してください。";
        case Kind::Storage: return "ストレージエラー: " + detail;
        case Kind::AuthFailed: return "認証に失敗しました。設定を確認してください。";
        case Kind::Auth: return "認証エラー: " + detail;
    }
    return "ストレージエラー: " + detail;  // not reached: every kind is listed
}

AppError config_error_from_io(const IoError& e) {
    switch (e.kind) {
        // These two kinds drop the system text for a fixed message; Other keeps it after the
        // prefix.
        case IoError::Kind::NotFound: return AppError::storage("ファイルが見つかりません");
        case IoError::Kind::PermissionDenied: return AppError::storage("ファイルへのアクセス権限がありません");
        case IoError::Kind::Other: break;
    }
    return AppError::storage("ファイル操作エラー: " + e.text);
}

AppError config_error_from_json(std::string_view description) {
    return AppError::config("JSON パース エラー: " + std::string(description));
}

// --- the file --------------------------------------------------------------------

const SettingsIo& system_io() {
    // Built once, on first use; C++ runs that first initialization only once, even across threads.
    static const SettingsIo io = make_system_io();
    return io;
}

std::string file_text(const UserConfig& c, std::string_view stored_token) {
    std::string out = "{\n";
    out += "  \"user_id\": " + json::quote(c.user_id) + ",\n";
    out += "  \"user_name\": " + json::quote(c.user_name) + ",\n";
    out += "  \"turso_database_url\": " + json::quote(c.turso_database_url) + ",\n";
    // The stored (protected) form of the token goes in, not the plain config value.
    out += "  \"turso_auth_token\": " + json::quote(stored_token) + ",\n";
    out += "  \"auto_sync\": ";
    out += c.auto_sync ? "true" : "false";
    // A fixed layout with two-space indent and no final newline; the member order matches
    // kMembers.
    out += "\n}";
    return out;
}

std::expected<json::Value, std::string> parse_file_text(std::string_view text) {
    // nlohmann would skip a byte-order mark silently; the file never has one.
    if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected("expected value" + where(text, 1));
    // The value is copied and written later; a deep one would overflow the stack.
    if (const auto deep = json::first_too_deep(text)) return std::unexpected("recursion limit exceeded" + where(text, *deep + 1));
    Builder b;
    bool ok = false;
    try {
        // The last argument makes the parse strict, so anything after a complete value is an error
        // instead of being ignored.
        ok = json::Value::sax_parse(text.begin(), text.end(), &b, json::Value::input_format_t::json, true);
    } catch (const std::exception&) {
        ok = false;  // nothing in a text parse throws today; never let it escape
    }
    if (ok) return std::move(b.root);
    // Checked first: a duplicate stops the parse without a fault position.
    if (b.duplicate) return std::unexpected(std::string("duplicate field `") + *b.duplicate + "`");
    if (!b.fault_position) return std::unexpected(std::string("invalid JSON"));
    // Only the kind of fault and where: the input itself never goes into the text.
    const std::size_t read = *b.fault_position;
    const std::string at = where(text, read);
    // Example: in "{} x" the object completes before the x, so the fault is trailing characters.
    if (b.complete) return std::unexpected("trailing characters" + at);
    // An unclosed string is named first; otherwise the innermost open container names what was
    // left unfinished.
    if (read > text.size()) {
        if (ends_in_string(text)) return std::unexpected("EOF while parsing a string" + at);
        if (b.open.empty()) return std::unexpected("EOF while parsing a value" + at);
        return std::unexpected(std::string(b.open.back()->is_object() ? "EOF while parsing an object"
                                                                      : "EOF while parsing a list") + at);
    }
    return std::unexpected("syntax error" + at);
}

std::expected<std::filesystem::path, AppError> config_file_path(const SettingsIo& io) {
    const auto root = io.roaming_dir();
    // Having no roaming directory at all is a config error, not a storage one.
    if (!root) return std::unexpected(AppError::config("設定ディレクトリが見つかりません"));
    const std::filesystem::path dir = *root / kFolder;
    // Whatever already has the name is left alone, even a file.
    if (!io.exists(dir)) {
        // Creating the folder can fail with permission or other IO errors, which become storage
        // errors with a fixed or system text.
        if (auto made = io.create_dir(dir); !made) return std::unexpected(config_error_from_io(made.error()));
    }
    return dir / kFile;
}

std::expected<std::optional<UserConfig>, AppError> load_user_config(const SettingsIo& io) {
    auto path = config_file_path(io);
    if (!path) return std::unexpected(std::move(path.error()));
    log::info(kTarget, "load_user_config: 設定ファイルパス = " + path->string());

    auto content = io.read(*path);
    if (!content) return std::unexpected(config_error_from_io(content.error()));
    if (!*content) {
        log::info(kTarget, "load_user_config: 設定ファイルが存在しません");
        return std::optional<UserConfig>();
    }
    const std::string& text = **content;
    // Checked before parsing, so a file with invalid UTF-8 fails as a storage error of the Other
    // kind, not as a JSON error.
    if (!text::is_valid_utf8(text)) {
        return std::unexpected(config_error_from_io({IoError::Kind::Other, "stream did not contain valid UTF-8"}));
    }
    log::info(kTarget, "load_user_config: 設定ファイル読み込み成功");

    const auto parsed = parse_file_text(text);
    if (log::enabled(log::Level::Debug, kTarget)) {
        // Logged before the parse result is checked, so a file that fails to parse still shows its
        // size.
        log::debug(kTarget, "load_user_config: 設定内容 = " + redacted_content(text, parsed));
    }
    // Both a parse fault and a record fault become a config error carrying the JSON prefix.
    if (!parsed) return std::unexpected(config_error_from_json(parsed.error()));
    auto config = read_user_config(*parsed);
    if (!config) return std::unexpected(config_error_from_json(config.error()));

    // A token stored unprotected is kept as it is.
    if (protect::is_protected(config->turso_auth_token)) {
        auto plain = io.unprotect(config->turso_auth_token);
        // Fail rather than answer an empty token that a later save would write back.
        if (!plain) return std::unexpected(AppError::config("turso_auth_token を復号できません"));
        config->turso_auth_token = std::move(*plain);
    }
    log::info(kTarget, "load_user_config: 設定パース成功 - user_id='" + config->user_id + "', user_name='" +
                           config->user_name + "'");

    (void)oauth::api_urls();
    return std::optional<UserConfig>(std::move(*config));
}

std::expected<void, AppError> save_user_config(const UserConfig& config, const SettingsIo& io) {
    auto path = config_file_path(io);
    if (!path) return std::unexpected(std::move(path.error()));
    log::info(kTarget, "save_user_config: 設定ファイルパス = " + path->string());
    log::info(kTarget, "save_user_config: user_id='" + config.user_id + "', user_name='" + config.user_name + "'");

    // Text that is not UTF-8 would be altered on writing, and a token so
    // altered could not be unprotected later: refuse it instead.
    const std::pair<std::string_view, const std::string*> texts[] = {
        {"user_id", &config.user_id},
        {"user_name", &config.user_name},
        {"turso_database_url", &config.turso_database_url},
        {"turso_auth_token", &config.turso_auth_token},
    };
    // auto_sync is a bool and needs no check; the first bad field is the one named in the error.
    for (const auto& [name, value] : texts) {
        if (!text::is_valid_utf8(*value)) {
            return std::unexpected(config_error_from_json("invalid UTF-8 in field `" + std::string(name) + "`"));
        }
    }
    auto stored = io.protect(config.turso_auth_token);
    // Nothing is written when protection fails.
    if (!stored) return std::unexpected(AppError::storage("データ保護に失敗: " + stored.error()));
    const std::string text = file_text(config, *stored);
    if (log::enabled(log::Level::Debug, kTarget)) {
        UserConfig shown = config;
        // The logged length is that of the stored form, not of the plain token.
        shown.turso_auth_token = "<length " + std::to_string(stored->size()) + ">";
        log::debug(kTarget, "save_user_config: 保存する内容 = " + shown.write_json());
    }

    // config_file_path has already made the folder; a write failure maps like any other IO error.
    if (auto written = io.write(*path, text); !written) return std::unexpected(config_error_from_io(written.error()));
    log::info(kTarget, "save_user_config: ファイル書き込み成功");
    return {};
}

}  // namespace wendrel::features::config
