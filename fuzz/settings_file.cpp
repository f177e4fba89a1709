// The user settings file: the input is config.json's bytes, handed to the
// load path through an injected SettingsIo (no folder, no disk), plus
// parse_file_text and read_user_config on their own. Settings that load are
// saved and must load back the same; the file's own text for a record must
// parse back to it. The debug log is on, so the redacted content line is built.
#include <string>

#include "features/config/service.h"
#include "fuzz_util.h"
#include "shared/log.h"
#include "shared/protect.h"
#include "shared/text.h"

namespace {

using namespace wendrel;
namespace cfg = features::config;

// Stand-in protection: the marker, then the bytes in hex. Unprotecting
// anything else fails, as a value made under another key does.
std::string hex(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

std::optional<std::string> unhex(std::string_view s) {
    if (s.size() % 2 != 0) return std::nullopt;
    const auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < s.size(); i += 2) {
        const int hi = nibble(s[i]), lo = nibble(s[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi << 4 | lo);
    }
    if (!text::is_valid_utf8(out)) return std::nullopt;
    return out;
}

struct MemoryFile {
    std::optional<std::string> bytes;
};

cfg::SettingsIo memory_io(MemoryFile& file) {
    cfg::SettingsIo io;
    io.roaming_dir = [] { return std::filesystem::path("/nonexistent-fuzz-roaming"); };
    io.exists = [](const std::filesystem::path&) { return true; };
    io.create_dir = [](const std::filesystem::path&) -> std::expected<void, cfg::IoError> { return {}; };
    io.read = [&file](const std::filesystem::path&) -> std::expected<std::optional<std::string>, cfg::IoError> {
        return file.bytes;
    };
    io.write = [&file](const std::filesystem::path&, std::string_view bytes) -> std::expected<void, cfg::IoError> {
        file.bytes = std::string(bytes);
        return {};
    };
    io.protect = [](std::string_view plain) -> std::expected<std::string, std::string> {
        return std::string(protect::kMarker) + hex(plain);
    };
    io.unprotect = [](std::string_view stored) -> std::optional<std::string> {
        if (!stored.starts_with(protect::kMarker)) return std::nullopt;
        return unhex(stored.substr(protect::kMarker.size()));
    };
    return io;
}

void discard(std::string_view) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    log::Filter debug;
    debug.directives.push_back({"", log::Level::Debug});
    log::install(debug, false, &discard);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);

    if (auto parsed = cfg::parse_file_text(text)) {
        if (auto config = cfg::read_user_config(*parsed)) {
            // The file's own form of the record reads back as the record.
            auto again = cfg::parse_file_text(cfg::file_text(*config, config->turso_auth_token));
            FUZZ_CHECK(again.has_value());
            auto reread = cfg::read_user_config(*again);
            FUZZ_CHECK(reread && *reread == *config);
            (void)cfg::debug_form(*config);
        }
    } else {
        FUZZ_CHECK(!parsed.error().empty());
    }

    MemoryFile file{std::string(text)};
    const cfg::SettingsIo io = memory_io(file);
    auto loaded = cfg::load_user_config(io);
    if (!loaded) {
        (void)loaded.error().user_message();
        return 0;
    }
    FUZZ_CHECK(loaded->has_value());
    const cfg::UserConfig config = **loaded;
    FUZZ_CHECK(cfg::save_user_config(config, io).has_value());
    auto reloaded = cfg::load_user_config(io);
    FUZZ_CHECK(reloaded && reloaded->has_value() && **reloaded == config);
    return 0;
}
