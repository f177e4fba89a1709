#include "shared/protect.h"
#include "shared/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <memory>
#include <mutex>
#include <system_error>

#include "shared/platform.h"

namespace wendrel::protect {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// Binds every blob to this use and version, so bytes made for anything else never decrypt.
constexpr std::string_view kAad = "wendrel-protect-v1";

using Key = std::array<unsigned char, kKeySize>;

std::string error_text(int error_number) { return std::error_code(error_number, std::generic_category()).message(); }

// --- base64 (RFC 4648 section 4, padded, decoded strictly) -------------------

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    const auto at = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += kAlphabet[v >> 6 & 63];
        out += kAlphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const unsigned v = at(i) << 16;
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += "==";
    } else if (rest == 2) {
        const unsigned v = at(i) << 16 | at(i + 1) << 8;
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += kAlphabet[v >> 6 & 63];
        out += '=';
    }
    return out;
}

int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Only the one canonical spelling of each byte string is accepted: no blanks,
// padding where due and nowhere else, unused bits zero.
std::optional<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t pad = 0;
    if (!text.empty() && text.back() == '=') pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        const std::size_t used = last ? 4 - pad : 4;
        unsigned v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            int s = 0;
            if (k < used) {
                s = sextet(text[i + k]);
                if (s < 0) return std::nullopt;
            }
            v = v << 6 | static_cast<unsigned>(s);
        }
        out += static_cast<char>(v >> 16 & 0xFF);
        if (used >= 3) out += static_cast<char>(v >> 8 & 0xFF);
        if (used == 4) out += static_cast<char>(v & 0xFF);
        if (used == 2 && (v & 0xFFFF) != 0) return std::nullopt;
        if (used == 3 && (v & 0xFF) != 0) return std::nullopt;
    }
    return out;
}

// --- the key file ------------------------------------------------------------

struct KeyCache {
    std::mutex mutex;
    std::optional<Key> key;
};

KeyCache& key_cache() {
    static KeyCache cache;
    return cache;
}

enum class Found { Key, Missing, WrongSize };

struct Opened {
    Found found;
    Key key{};
};

std::expected<Opened, std::string> open_key(const fs::path& path) {
    // Non-blocking: a FIFO in the key's place must not stop every user of the key cache.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return Opened{Found::Missing};
        return std::unexpected("the key file cannot be opened: " + error_text(errno));
    }
    const auto done = [fd](std::expected<Opened, std::string> r) {
        ::close(fd);
        return r;
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) return done(std::unexpected("the key file cannot be read: " + error_text(errno)));
    if (!S_ISREG(st.st_mode)) return done(std::unexpected("the key file is not a regular file"));
    if (st.st_uid != ::geteuid()) return done(std::unexpected("the key file belongs to another user"));
    if (st.st_size != static_cast<off_t>(kKeySize)) return done(Opened{Found::WrongSize});
    Opened out{Found::Key};
    std::size_t got = 0;
    while (got < kKeySize) {
        const ssize_t n = ::read(fd, out.key.data() + got, kKeySize - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return done(std::unexpected("the key file cannot be read: " + error_text(errno)));
        if (n == 0) return done(Opened{Found::WrongSize});
        got += static_cast<std::size_t>(n);
    }
    // Someone widened it; a key readable by others protects nothing.
    if ((st.st_mode & 077) != 0) ::fchmod(fd, 0600);
    return done(std::move(out));
}

// Writes a fresh key under a temp name and links it into place; link() fails
// with EEXIST when another process got there first, and then theirs is used.
std::expected<void, std::string> make_key(const fs::path& path) {
    std::string templ = platform::temp_template(path);
    const int fd = ::mkostemp(templ.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected("the key file cannot be created: " + error_text(errno));
    Key key{};
    std::string why;
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
        why = "no random bytes for a key";
    } else if (::fchmod(fd, 0600) != 0 || ::write(fd, key.data(), key.size()) != static_cast<ssize_t>(key.size()) ||
               ::fsync(fd) != 0) {
        why = "the key file cannot be written: " + error_text(errno);
    }
    OPENSSL_cleanse(key.data(), key.size());
    ::close(fd);
    if (why.empty() && ::link(templ.c_str(), path.c_str()) != 0 && errno != EEXIST)
        why = "the key file cannot be created: " + error_text(errno);
    ::unlink(templ.c_str());
    if (!why.empty()) return std::unexpected(why);
    return {};
}

// A key file of the wrong size may still be someone's only copy of a key, so
// it is kept under a new name instead of being overwritten.
std::expected<void, std::string> set_aside(const fs::path& path) {
    const std::string stem = path.string() + ".bad-" + std::to_string(std::time(nullptr));
    for (int n = 0; n < 100; ++n) {
        const std::string aside = n == 0 ? stem : stem + "-" + std::to_string(n);
        if (::link(path.c_str(), aside.c_str()) == 0) {
            ::unlink(path.c_str());
            return {};
        }
        if (errno == ENOENT) return {};  // already gone
        if (errno != EEXIST) break;
    }
    return std::unexpected("the damaged key file cannot be set aside: " + error_text(errno));
}

// The key, from memory, else from the file; `create` makes a missing key file
// (and replaces a damaged one). Reading alone never creates: a new key could
// not open anything stored before.
std::expected<Key, std::string> get_key(bool create) {
    KeyCache& cache = key_cache();
    std::lock_guard lock(cache.mutex);
    if (cache.key) return *cache.key;

    const fs::path path = key_file_path();
    auto first = open_key(path);
    if (!first) return std::unexpected(first.error());
    if (first->found == Found::Key) {
        cache.key = first->key;
        return first->key;
    }
    if (!create) return std::unexpected(first->found == Found::Missing ? "no key file" : "the key file is damaged");

    const fs::path dir = path.parent_path();
    if (auto made = platform::create_private_dir(dir); !made)
        return std::unexpected("the key folder cannot be created: " + made.error());
    // Another process of this user making or setting aside the key at the same moment waits for us.
    auto folder = platform::ExclusiveLock::acquire(dir);
    if (!folder) return std::unexpected("the key folder cannot be locked: " + folder.error());
    // A key maker killed before its link() left a temp key that nobody will use.
    platform::remove_stale_temp_files(path);
    // Look again under the lock: another process may have settled it meanwhile.
    auto again = open_key(path);
    if (!again) return std::unexpected(again.error());
    if (again->found == Found::WrongSize) {
        if (auto moved = set_aside(path); !moved) return std::unexpected(moved.error());
    }
    if (again->found != Found::Key) {
        if (auto made = make_key(path); !made) return std::unexpected(made.error());
        again = open_key(path);
        if (!again) return std::unexpected(again.error());
        if (again->found != Found::Key) return std::unexpected("the new key file cannot be read back");
    }
    cache.key = again->key;
    return again->key;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

fs::path key_file_path() {
    const fs::path base = platform::local_data_dir().value_or(fs::path("."));
    return base / "com.corvaneth.wendrel" / "wendrel-protect.key";
}

bool is_protected(std::string_view stored) { return stored.starts_with(kMarker); }

std::expected<std::string, std::string> protect(std::string_view plain) {
    // Unprotecting refuses anything but UTF-8, so such a value would be lost.
    if (!text::is_valid_utf8(plain)) return std::unexpected("the value is not valid UTF-8");
    auto key = get_key(true);
    if (!key) return std::unexpected(key.error());

    std::string blob(kNonceSize + plain.size() + kTagSize, '\0');
    auto* out = reinterpret_cast<unsigned char*>(blob.data());
    if (RAND_bytes(out, static_cast<int>(kNonceSize)) != 1) return std::unexpected("no random bytes for a nonce");

    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int len = 0;
    const bool ok =
        ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key->data(), out) == 1 &&
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kAad.data()),
                          static_cast<int>(kAad.size())) == 1 &&
        EVP_EncryptUpdate(ctx.get(), out + kNonceSize, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx.get(), out + kNonceSize + len, &len) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                            out + kNonceSize + plain.size()) == 1;
    OPENSSL_cleanse(key->data(), key->size());
    if (!ok) return std::unexpected("encryption failed");
    return std::string(kMarker) + base64_encode(blob);
}

std::optional<std::string> unprotect(std::string_view stored) {
    if (!is_protected(stored)) return std::nullopt;
    const auto blob = base64_decode(stored.substr(kMarker.size()));
    if (!blob || blob->size() < kNonceSize + kTagSize) return std::nullopt;
    auto key = get_key(false);
    if (!key) return std::nullopt;

    const auto* in = reinterpret_cast<const unsigned char*>(blob->data());
    const std::size_t text_size = blob->size() - kNonceSize - kTagSize;
    std::string plain(text_size, '\0');
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    // The tag is only read by the cipher, but the call takes a non-const pointer.
    unsigned char tag[kTagSize];
    std::copy(in + kNonceSize + text_size, in + blob->size(), tag);

    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int len = 0;
    const bool ok =
        ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key->data(), in) == 1 &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kAad.data()),
                          static_cast<int>(kAad.size())) == 1 &&
        EVP_DecryptUpdate(ctx.get(), out, &len, in + kNonceSize, static_cast<int>(text_size)) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), out + len, &len) == 1;
    OPENSSL_cleanse(key->data(), key->size());
    if (!ok || !text::is_valid_utf8(plain)) return std::nullopt;
    return plain;
}

#ifdef WENDREL_TEST_HOOKS
void forget_key_for_tests() {
    KeyCache& cache = key_cache();
    std::lock_guard lock(cache.mutex);
    if (cache.key) OPENSSL_cleanse(cache.key->data(), cache.key->size());
    cache.key.reset();
}
#endif

}  // namespace wendrel::protect
