// The platform layer under the secure store: RFC 3339 time, known folders,
// the atomic writer and data protection.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shared/platform.h"
#include "shared/protect.h"
#include "shared/secure_storage.h"
#include "shared/time.h"
#include "store_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace platform = wendrel::platform;
namespace protect = wendrel::protect;
namespace wtime = wendrel::time;
using wendrel::testing::mode_of;
using wendrel::testing::ScopedEnv;
using wendrel::testing::slurp;
using wendrel::testing::StoreTest;

using namespace std::chrono;

wtime::TimePoint at(sys_days day, nanoseconds since_midnight = nanoseconds{0}) {
    return wtime::TimePoint{duration_cast<nanoseconds>(day.time_since_epoch()) + since_midnight};
}

// --- RFC 3339 ----------------------------------------------------------------

TEST(Rfc3339, WritesTheFewestFractionDigitsThatHoldTheValue) {
    const sys_days day = 2025y / January / 1;
    struct Case {
        wtime::TimePoint t;
        const char* z;
    } cases[] = {
        {at(day), "2025-01-01T00:00:00Z"},
        {at(day, 500ms), "2025-01-01T00:00:00.500Z"},
        {at(day, 120us), "2025-01-01T00:00:00.000120Z"},
        {at(day, 1ns), "2025-01-01T00:00:00.000000001Z"},
        {at(day, 123456780ns), "2025-01-01T00:00:00.123456780Z"},
        {at(day, 23h + 59min + 59s + 999ms), "2025-01-01T23:59:59.999Z"},
        {wtime::TimePoint{-500ms}, "1969-12-31T23:59:59.500Z"},
        {at(2024y / February / 29, 12h), "2024-02-29T12:00:00Z"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(wtime::rfc3339_z(c.t), c.z);
        std::string offset = c.z;
        offset.replace(offset.size() - 1, 1, "+00:00");
        EXPECT_EQ(wtime::rfc3339_offset(c.t), offset);
        EXPECT_EQ(wtime::parse_rfc3339(c.z), c.t) << c.z;
        EXPECT_EQ(wtime::parse_rfc3339(offset), c.t) << offset;
    }
}

TEST(Rfc3339, ReadsAnyOffsetAndFractionIntoUtc) {
    const auto midnight = at(2025y / January / 1);
    struct Case {
        const char* text;
        wtime::TimePoint utc;
    } cases[] = {
        {"2025-01-01T00:00:00Z", midnight},
        {"2025-01-01t00:00:00z", midnight},
        {"2025-01-01T09:00:00+09:00", midnight},
        {"2024-12-31T23:30:00-00:30", midnight},
        {"2025-01-01T00:00:00-00:00", midnight},
        {"2025-01-01T00:00:00.5Z", midnight + 500ms},
        {"2025-01-01T00:00:00.05Z", midnight + 50ms},
        {"2025-01-01T00:00:00.1234Z", midnight + 123400us},
        {"2025-01-01T00:00:00.123456789Z", midnight + 123456789ns},
        // Digits past the ninth are below a nanosecond and dropped.
        {"2025-01-01T00:00:00.123456789999Z", midnight + 123456789ns},
        // A leap second is the first second of the next minute.
        {"2016-12-31T23:59:60Z", at(2017y / January / 1)},
        {"2262-04-11T23:47:16.854775807Z", wtime::TimePoint{nanoseconds::max()}},
    };
    for (const Case& c : cases) EXPECT_EQ(wtime::parse_rfc3339(c.text), c.utc) << c.text;
}

TEST(Rfc3339, SaysWhatIsWrongWithTextItCannotRead) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"", "premature end of input"},
        {"2025-01-01", "premature end of input"},
        {"2025-01-01T00:00:00", "premature end of input"},
        {"2025-01-01T00:00:00+09", "premature end of input"},
        {"2025-01-01 00:00:00Z", "input contains invalid characters"},
        {"2025/01/01T00:00:00Z", "input contains invalid characters"},
        {"2025-01-01T00:00:00.Z", "input contains invalid characters"},
        {"2025-01-01T00:00:00+0900", "input contains invalid characters"},
        {"not a time", "input contains invalid characters"},
        {"2025-01-01T00:00:00Z ", "trailing input"},
        {"2025-01-01T00:00:00+09:00Z", "trailing input"},
        {"2025-13-01T00:00:00Z", "input is out of range"},
        {"2025-01-01T24:00:00Z", "input is out of range"},
        {"2025-01-01T00:00:61Z", "input is out of range"},
        {"2025-01-01T00:00:00+24:00", "input is out of range"},
        {"2025-02-29T00:00:00Z", "no possible date and time matching input"},
        // Beyond the 64-bit nanosecond clock: refused, never wrapped.
        {"9999-12-31T23:59:59Z", "input is out of range"},
        {"1600-01-01T00:00:00Z", "input is out of range"},
    };
    for (const Case& c : cases) {
        const auto r = wtime::parse_rfc3339(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
}

// --- known folders -----------------------------------------------------------

TEST(KnownFolders, FollowXdgThenHome) {
    struct Case {
        std::optional<std::string> xdg_data, xdg_config, home;
        std::optional<fs::path> local, roaming;
    } cases[] = {
        {"/x/data", "/x/config", "/h", fs::path("/x/data"), fs::path("/x/config")},
        // Relative or empty XDG values are ignored, as the XDG rules say.
        {"rel/data", "", "/h", fs::path("/h/.local/share"), fs::path("/h/.config")},
        {std::nullopt, std::nullopt, "/h", fs::path("/h/.local/share"), fs::path("/h/.config")},
    };
    for (const auto& c : cases) {
        ScopedEnv d("XDG_DATA_HOME", c.xdg_data), f("XDG_CONFIG_HOME", c.xdg_config), h("HOME", c.home);
        EXPECT_EQ(platform::local_data_dir(), c.local);
        EXPECT_EQ(platform::roaming_data_dir(), c.roaming);
    }
    // Without HOME the account's home from the password database is used.
    ScopedEnv d("XDG_DATA_HOME", std::nullopt), h("HOME", std::nullopt);
    const auto local = platform::local_data_dir();
    ASSERT_TRUE(local.has_value());
    EXPECT_TRUE(local->is_absolute());
    EXPECT_EQ(local->filename(), "share");
}

// --- folders and the atomic writer -------------------------------------------

TEST_F(StoreTest, PrivateFolderIs0700AndTightensAnExistingOne) {
    const fs::path nested = tmp_.path() / "a" / "b" / "c";
    ASSERT_TRUE(platform::create_private_dir(nested).has_value());
    EXPECT_EQ(mode_of(nested), 0700u);

    const fs::path loose = tmp_.path() / "loose";
    fs::create_directory(loose);
    ::chmod(loose.c_str(), 0755);
    ASSERT_TRUE(platform::create_private_dir(loose).has_value());
    EXPECT_EQ(mode_of(loose), 0700u);

    const fs::path file = tmp_.write("plain-file", "x");
    const auto under_file = platform::create_private_dir(file / "sub");
    ASSERT_FALSE(under_file.has_value());
    EXPECT_EQ(under_file.error(), "Not a directory");
}

TEST_F(StoreTest, AFolderOfAnotherUserIsRefused) {
    // Only root can hand a folder to someone else; others skip.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to chown";
    const fs::path theirs = tmp_.path() / "theirs";
    fs::create_directory(theirs);
    ::chmod(theirs.c_str(), 0755);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    const auto r = platform::create_private_dir(theirs);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "the folder belongs to another user");
    EXPECT_EQ(mode_of(theirs), 0755u);
}

TEST_F(StoreTest, AtomicWriteReplacesWholeAndLeavesNoTempFile) {
    const fs::path file = tmp_.path() / "f.json";
    ASSERT_TRUE(platform::write_file_atomically(file, "a longer first content").has_value());
    ASSERT_TRUE(platform::write_file_atomically(file, "short").has_value());
    EXPECT_EQ(slurp(file), "short");
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp_.path()), fs::directory_iterator()), 1);
}

TEST_F(StoreTest, AtomicWriteFailingBeforeRenameKeepsTheOldFileByteForByte) {
    const fs::path file = tmp_.write("f.json", "old content");
    platform::inject_fault_for_tests(platform::Fault::WriteBeforeRename, EIO);
    const auto r = platform::write_file_atomically(file, "new content");
    platform::inject_fault_for_tests(platform::Fault::None);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Input/output error");
    EXPECT_EQ(slurp(file), "old content");
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp_.path()), fs::directory_iterator()), 1);
}

TEST_F(StoreTest, ReadFileTellsMissingFromOtherFailures) {
    const auto missing = platform::read_file(tmp_.path() / "none");
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().missing);
    EXPECT_EQ(missing.error().text, "No such file or directory");

    const fs::path file = tmp_.write("f", "x");
    platform::inject_fault_for_tests(platform::Fault::ReadOpen, EACCES);
    const auto denied = platform::read_file(file);
    ASSERT_FALSE(denied.has_value());
    EXPECT_FALSE(denied.error().missing);
    EXPECT_EQ(denied.error().text, "Permission denied");
}

// Runs `op`, which must not wait for a writer of the FIFO at `fifo`. When it
// still runs after five seconds, the FIFO gets a writer so that it can end,
// and the test fails.
void returns_without_waiting_on(const fs::path& fifo, const std::function<void()>& op) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::jthread worker([&] {
        op();
        std::lock_guard lock(m);
        done = true;
        cv.notify_one();
    });
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, seconds(5), [&] { return done; })) {
        ADD_FAILURE() << "blocked on the FIFO " << fifo;
        lock.unlock();
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
    }
}

TEST_F(StoreTest, AFifoOrFolderInAFilesPlaceFailsAtOnce) {
    const fs::path fifo = tmp_.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    returns_without_waiting_on(fifo, [&] {
        const auto r = platform::read_file(fifo);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().text, "not a regular file");
        EXPECT_FALSE(r.error().missing);
    });
    const auto folder = platform::read_file(tmp_.path());
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error().text, "Is a directory");

    // The store file: every operation fails with the store's text, and the
    // store lock is not held forever.
    fs::create_directories(store_dir());
    ASSERT_EQ(::mkfifo(store_file().c_str(), 0600), 0);
    returns_without_waiting_on(store_file(), [&] {
        wendrel::shared::SecureStorage s(store_file());
        const auto got = s.get_string("a");
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), "ストアファイルの読み込みに失敗: not a regular file");
        const auto set = s.set_string("a", "1");
        ASSERT_FALSE(set.has_value());
        EXPECT_EQ(set.error(), "ストアファイルの読み込みに失敗: not a regular file");
    });
}


// --- data protection ---------------------------------------------------------

class ProtectTest : public StoreTest {
protected:
    fs::path key_file() const { return store_dir() / "wendrel-protect.key"; }
};

TEST_F(ProtectTest, RoundTripsUnderAFreshPrivateKey) {
    const std::string token = "ya29.a0-secret-token_ü";
    const auto stored = protect::protect(token);
    ASSERT_TRUE(stored.has_value()) << stored.error();
    EXPECT_TRUE(stored->starts_with("enc:v1:"));
    EXPECT_EQ(stored->find("secret"), std::string::npos);
    EXPECT_EQ(protect::unprotect(*stored), token);
    // A fresh nonce each time: equal values do not give equal stored forms.
    EXPECT_NE(protect::protect(token), stored);
    EXPECT_EQ(protect::unprotect(*protect::protect("")), "");

    EXPECT_EQ(protect::key_file_path(), key_file());
    EXPECT_EQ(fs::file_size(key_file()), 32u);
    EXPECT_EQ(mode_of(key_file()), 0600u);
    EXPECT_EQ(mode_of(store_dir()), 0700u);
}

TEST_F(ProtectTest, WhatCannotBeUnprotectedIsAbsent) {
    const auto stored = protect::protect("eyJhbGciOi.payload.sig");
    ASSERT_TRUE(stored.has_value());
    const std::string body = stored->substr(7);
    std::string flipped = *stored;
    flipped[7 + body.size() / 2] = flipped[7 + body.size() / 2] == 'A' ? 'B' : 'A';

    struct Case {
        const char* label;
        std::string stored;
    } cases[] = {
        {"no marker", body},
        {"tampered byte", flipped},
        {"truncated", stored->substr(0, stored->size() - 4)},
        {"shorter than nonce and tag", "enc:v1:" + body.substr(0, 36)},
        {"not base64", "enc:v1:!!!!" + body.substr(4)},
        {"blank inside", "enc:v1: " + body.substr(1)},
        {"missing padding", "enc:v1:" + body.substr(0, body.size() - 1)},
        {"empty", "enc:v1:"},
    };
    for (const Case& c : cases) EXPECT_EQ(protect::unprotect(c.stored), std::nullopt) << c.label;
    EXPECT_TRUE(protect::unprotect(*stored).has_value());

    // Another key (another account or machine) reads nothing.
    protect::forget_key_for_tests();
    std::ofstream(key_file(), std::ios::binary | std::ios::trunc) << std::string(32, 'k');
    EXPECT_EQ(protect::unprotect(*stored), std::nullopt);
    // And no key file at all reads nothing, without making one.
    protect::forget_key_for_tests();
    fs::remove(key_file());
    EXPECT_EQ(protect::unprotect(*stored), std::nullopt);
    EXPECT_FALSE(fs::exists(key_file()));
}

TEST_F(ProtectTest, AKeyFileOfTheWrongSizeIsSetAsideNotOverwritten) {
    fs::create_directories(store_dir());
    std::ofstream(key_file(), std::ios::binary) << "short";
    ::chmod(key_file().c_str(), 0600);

    // Reading alone does not touch it.
    EXPECT_EQ(protect::unprotect("enc:v1:" + std::string(40, 'A')), std::nullopt);
    EXPECT_EQ(slurp(key_file()), "short");

    ASSERT_TRUE(protect::protect("v").has_value());
    EXPECT_EQ(fs::file_size(key_file()), 32u);
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(store_dir())) {
        if (e.path().filename().string().starts_with("wendrel-protect.key.bad-")) aside.push_back(e.path());
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(slurp(aside[0]), "short");
}

TEST_F(ProtectTest, ProtectionFailsRatherThanFallingBackToTheClear) {
    // A folder where the key file should be: it can be neither read nor replaced.
    fs::create_directories(key_file());
    const auto r = protect::protect("secret");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "the key file is not a regular file");
}

TEST_F(ProtectTest, ConcurrentFirstUseEndsWithOneKey) {
    // Threads of this process...
    std::vector<std::string> made(8);
    {
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < made.size(); ++i) {
            threads.emplace_back([&made, i] { made[i] = protect::protect("t" + std::to_string(i)).value_or(""); });
        }
    }
    for (std::size_t i = 0; i < made.size(); ++i) EXPECT_EQ(protect::unprotect(made[i]), "t" + std::to_string(i));

    // ...and separate processes racing to create the file.
    protect::forget_key_for_tests();
    fs::remove(key_file());
    constexpr int kChildren = 6;
    std::vector<pid_t> pids;
    for (int i = 0; i < kChildren; ++i) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const auto stored = protect::protect("p" + std::to_string(i));
            if (!stored) ::_exit(2);
            std::ofstream(tmp_.path() / ("child-" + std::to_string(i))) << *stored;
            ::_exit(0);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int i = 0; i < kChildren; ++i) {
        EXPECT_EQ(protect::unprotect(slurp(tmp_.path() / ("child-" + std::to_string(i)))), "p" + std::to_string(i));
    }
    std::set<std::string> leftovers;
    for (const auto& e : fs::directory_iterator(store_dir())) leftovers.insert(e.path().filename().string());
    EXPECT_EQ(leftovers, std::set<std::string>{"wendrel-protect.key"});
}

TEST_F(ProtectTest, AFifoInTheKeysPlaceFailsAtOnce) {
    fs::create_directories(store_dir());
    ASSERT_EQ(::mkfifo(key_file().c_str(), 0600), 0);
    returns_without_waiting_on(key_file(), [&] {
        EXPECT_EQ(protect::unprotect("enc:v1:" + std::string(40, 'A')), std::nullopt);
        const auto r = protect::protect("secret");
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), "the key file is not a regular file");
    });
}

}  // namespace
