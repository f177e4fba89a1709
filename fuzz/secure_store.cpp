// The secure store file, through SecureStorage's public API: the input is
// the file, then load_store, get_string of a plain and of a protected key,
// get_json<UserProfile> and get_tokens("google"). Whatever reads must also
// write and read back the same. The folders point at a private temp folder
// (on tmpfs, so the atomic writes' fsyncs cost little) holding a fixed key,
// so that seeds can carry protected values.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_util.h"
#include "shared/platform.h"
#include "shared/secure_storage.h"
#include "shared/stored_tokens.h"
#include "shared/user_profile.h"

namespace {

using namespace wendrel;
namespace fs = std::filesystem;

fs::path g_root;
fs::path g_store_file;

void remove_root() {
    std::error_code ec;
    fs::remove_all(g_root, ec);
}

void write_bytes(const fs::path& file, std::string_view bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Bytes 0..31: the key the corpus' protected values were made with.
void install_key(const fs::path& dir) {
    std::string key(32, '\0');
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>(i);
    write_bytes(dir / "wendrel-protect.key", key);
    fs::permissions(dir / "wendrel-protect.key", fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The store prints a debug line per step on standard output; libFuzzer reports on stderr.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    const char* base = fs::exists("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string templ = std::string(base) + "/wendrel-fuzz-store-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    const fs::path root(templ);
    g_root = root;
    std::atexit(remove_root);
    platform::set_known_folders_for_tests(platform::KnownFolders{root / "local", root / "roaming"});
    const fs::path dir = root / "local" / shared::kStoreFolder;
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all);
    install_key(dir);
    g_store_file = dir / shared::kStoreFile;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    write_bytes(g_store_file, fuzz::as_text(data, size));

    // A fresh handle per use, as the application makes them: nothing cached.
    auto map = shared::SecureStorage::create().load_store();
    {
        auto store = shared::SecureStorage::create();
        auto plain = store.get_string("user_name");
        auto secret = store.get_string("google_access_token");
        auto profile = store.get_json<shared::UserProfile>("google_user_profile");
        auto tokens = store.get_tokens("google");
        FUZZ_CHECK(plain.has_value() == map.has_value());
        FUZZ_CHECK(secret.has_value() == map.has_value());
        FUZZ_CHECK(profile.has_value() || !map.has_value() || !profile.error().empty());
        (void)tokens;
    }
    if (!map) return 0;

    // What was read is written back and reads the same.
    FUZZ_CHECK(shared::SecureStorage::create().save_store(*map).has_value());
    auto reread = shared::SecureStorage::create().load_store();
    FUZZ_CHECK(reread && *reread == *map);

    auto store = shared::SecureStorage::create();
    if (auto secret = store.get_string("google_access_token"); secret && *secret) {
        FUZZ_CHECK(store.set_string("google_access_token", **secret).has_value());
        auto again = shared::SecureStorage::create().get_string("google_access_token");
        FUZZ_CHECK(again && *again == *secret);
    }
    if (auto profile = store.get_json<shared::UserProfile>("google_user_profile"); profile && *profile) {
        FUZZ_CHECK(store.set_json("google_user_profile", **profile).has_value());
        auto again = shared::SecureStorage::create().get_json<shared::UserProfile>("google_user_profile");
        FUZZ_CHECK(again && *again == *profile);
    }
    if (auto tokens = store.get_tokens("google"); tokens && *tokens) {
        FUZZ_CHECK(store.save_tokens("google", **tokens).has_value());
        auto again = shared::SecureStorage::create().get_tokens("google");
        FUZZ_CHECK(again && *again == *tokens);
    }
    return 0;
}
