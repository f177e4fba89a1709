// The updater's parts on their own: versions, the feed's address and replies,
// minisign signatures (against the minisign program's own output, and against
// keys made here), the progress arithmetic and the hand-over in a temp folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <limits>

#include "features/updater/feed.h"
#include "features/updater/handover.h"
#include "features/updater/minisign.h"
#include "features/updater/semver.h"
#include "features/updater/update_check.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "updater_signer.h"

namespace {

namespace fs = std::filesystem;
using namespace wendrel::features::updater;
using wendrel::testing::LogCapture;
using wendrel::testing::MinisignSigner;
using wendrel::testing::read_file;
using wendrel::testing::TempDir;
using wendrel::testing::to_base64;

// Throws on a bad literal so a typo fails the test with its text instead of dereferencing an empty
// result.
Version v(std::string_view text) {
    auto parsed = parse_version(text);
    if (!parsed) throw std::runtime_error("bad version in test: " + std::string(text));
    return *parsed;
}

// --- versions ----------------------------------------------------------------

TEST(Semver, OrdersByPrecedence) {
    // Each version is lower than the next.
    const char* ascending[] = {
        "0.1.9",        "0.1.19",      "0.2.0-0",     "0.2.0-2",   "0.2.0-10",     "0.2.0-alpha",
        "0.2.0-alpha.1", "0.2.0-alpha.beta", "0.2.0-beta", "0.2.0-beta.2", "0.2.0-beta.11", "0.2.0-rc.1",
        "0.2.0",        "1.0.0",       "1.10.0",      "10.0.0",    "18446744073709551615.0.0",
    };
    // Only neighbours are compared; checking both < and > also shows the two operators agree for
    // every pair.
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        EXPECT_LT(v(ascending[i]), v(ascending[i + 1])) << ascending[i] << " < " << ascending[i + 1];
        EXPECT_GT(v(ascending[i + 1]), v(ascending[i]));
    }
    // Build metadata and a leading "v" do not change the order.
    EXPECT_EQ(v("1.2.3+build.5"), v("1.2.3"));
    EXPECT_EQ(v("v1.2.3"), v("1.2.3"));
    // text() keeps the pre-release and build parts but drops the leading "v".
    EXPECT_EQ(v("v1.2.3-rc.1+x").text(), "1.2.3-rc.1+x");
}

TEST(Semver, RefusesWhatIsNotAVersion) {
    // Covers missing parts, leading zeros in numeric parts, empty or malformed pre-release and
    // build identifiers, stray spaces, a doubled "v", and a major one above the largest 64-bit
    // value.
    for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "1.2.3-", "1.2.3-01",
                            "1.2.3-a..b", "1.2.3+", "1.2.3+a_b", "1.2.3-é", " 1.2.3", "1.2.3 ", "vv1.2.3",
                            "-1.2.3", "1.2.x", "18446744073709551616.0.0", "latest"}) {
        EXPECT_FALSE(parse_version(bad).has_value()) << '"' << bad << '"';
    }
}

// --- the feed ------------------------------------------------------------------

TEST(Feed, FillsPlaceholdersAlsoWhenPercentEncoded) {
    // Platform supplies the values for {{target}} and {{arch}}: here "linux" and "x86_64".
    const Platform linux_x64{"linux", "x86_64"};
    struct Case {
        const char* templ;
        const char* version;
        const char* expected;
    } cases[] = {
        {"https://h/prod/update/check?target={{target}}&arch={{arch}}&current_version={{current_version}}", "0.1.19",
         "https://h/prod/update/check?target=linux&arch=x86_64&current_version=0.1.19"},
        {"https://h/%7B%7Btarget%7D%7D/%7b%7barch%7d%7d?v=%7B%7bcurrent_version%7d%7D", "0.1.19",
         "https://h/linux/x86_64?v=0.1.19"},
        // Values are encoded for a query: "+" would otherwise read as a blank.
        {"https://h/?v={{current_version}}", "1.0.0-rc.1+b 7", "https://h/?v=1.0.0-rc.1%2Bb%207"},
        // Anything that is not one of the three placeholders stays as it is.
        {"https://h/{{other}}/{target}/{{target}/%7B%7Btarget%7D/{{{arch}}}", "1.0.0",
         "https://h/{{other}}/{target}/{{target}/%7B%7Btarget%7D/{x86_64}"},
        {"https://h/{{target}}{{target}}", "1.0.0", "https://h/linuxlinux"},
    };
    // Braces may be percent-encoded in upper or lower hex, even mixed within one placeholder.
    for (const auto& c : cases) EXPECT_EQ(fill_endpoint(c.templ, linux_x64, c.version), c.expected) << c.templ;
}

TEST(Feed, ReadsRepliesInBothFormsAndRefusesBrokenOnes) {
    const Platform p{"linux", "x86_64"};
    const Version current = v("0.1.19");
    struct Case {
        const char* what;
        int status;
        std::string body;
        // "offer" / "none" / a fragment of the failure text
        std::string expect;
    } cases[] = {
        {"no content", 204, "", "none"},
        {"top-level package", 200, R"({"version":"0.2.0","url":"https://d/p","signature":"c2ln"})", "offer"},
        {"platform table", 200,
         R"({"version":"v0.2.0","notes":"n","pub_date":"2025-01-02T03:04:05.123+09:00",
             "platforms":{"windows-x86_64":{"url":"https://d/w","signature":"w"},
                          "linux-x86_64":{"url":"https://d/l","signature":"l"}}})",
         "offer"},
        {"null notes and date", 201, R"({"version":"0.2.0","notes":null,"pub_date":null,"url":"https://d/p","signature":"s"})",
         "offer"},
        {"same version", 200, R"({"version":"0.1.19","url":"https://d/p","signature":"s"})", "none"},
        {"older version", 200, R"({"version":"0.1.2","url":"https://d/p","signature":"s"})", "none"},
        {"pre-release of the current", 200, R"({"version":"0.1.19-rc.1","url":"https://d/p","signature":"s"})", "none"},
        {"server error", 500, "{}", "フィードが失敗のステータスを返しました: 500 Internal Server Error"},
        {"redirect", 302, "", "302 Found"},
        {"not json", 200, "<html>", "JSON ではありません"},
        {"not an object", 200, "[1]", "JSON オブジェクトではありません"},
        {"no version", 200, R"({"url":"https://d/p","signature":"s"})", "フィードの応答に version がありません"},
        {"unreadable version", 200, R"({"version":"0.2","url":"https://d/p","signature":"s"})",
         "バージョンを読めません: 0.2"},
        {"version not text", 200, R"({"version":2,"url":"https://d/p","signature":"s"})", "version が文字列ではありません"},
        {"bad date", 200, R"({"version":"0.2.0","pub_date":"2025-02-30T00:00:00Z","url":"https://d/p","signature":"s"})",
         "pub_date が RFC 3339"},
        {"no platform entry", 200, R"({"version":"0.2.0","platforms":{"windows-x86_64":{"url":"https://d/w","signature":"w"}}})",
         "platforms に linux-x86_64 のエントリがありません"},
        {"entry without signature", 200, R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"https://d/l"}}})",
         "platforms の linux-x86_64 に signature がありません"},
        {"no url", 200, R"({"version":"0.2.0","signature":"s"})", "フィードの応答に url がありません"},
        {"plain http package", 200, R"({"version":"0.2.0","url":"http://d/p","signature":"s"})", "https ではありません"},
        // Read whole before comparing: not newer, but broken all the same.
        {"old and broken", 200, R"({"version":"0.1.0","platforms":{}})", "エントリがありません"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The outer result carries the failure text; the inner optional is empty when the reply
        // offers nothing newer than current.
        const auto r = read_feed_reply(c.status, c.body, p, current);
        // "offer" means a newer version was read, "none" means a valid reply with nothing newer,
        // and anything else is a fragment expected in the error text.
        if (c.expect == "offer") {
            ASSERT_TRUE(r.has_value()) << r.error();
            ASSERT_TRUE(r->has_value());
        } else if (c.expect == "none") {
            ASSERT_TRUE(r.has_value()) << r.error();
            EXPECT_FALSE(r->has_value());
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_NE(r.error().find(c.expect), std::string::npos) << r.error();
        }
    }
    // Re-reads the platform-table reply to show that the linux-x86_64 entry was picked over
    // windows-x86_64 and that the leading "v" was dropped from the version.
    const auto table = read_feed_reply(200, cases[2].body, p, current);
    EXPECT_EQ((*table)->version, "0.2.0");
    EXPECT_EQ((*table)->url, "https://d/l");
    EXPECT_EQ((*table)->signature, "l");
    EXPECT_EQ((*table)->notes, "n");
}

TEST(Feed, Rfc3339Dates) {
    // Accepted: a leap second of 60 on a leap day, lower-case "t" and "z", nine fraction digits
    // with a negative offset, and a +00:00 offset.
    for (const char* good : {"2025-01-02T03:04:05Z", "2024-02-29T23:59:60z", "2025-01-02t03:04:05.123456789-05:30",
                             "2025-12-31T00:00:00+00:00"}) {
        EXPECT_TRUE(is_rfc3339(good)) << good;
    }
    // Refused: date only, a blank instead of "T", 29 February in a non-leap year, month 13, hour
    // 24, no offset, a dot without digits, an offset without a colon, trailing text and a
    // one-digit month.
    for (const char* bad : {"", "2025-01-02", "2025-01-02 03:04:05Z", "2023-02-29T00:00:00Z", "2025-13-01T00:00:00Z",
                            "2025-01-02T24:00:00Z", "2025-01-02T03:04:05", "2025-01-02T03:04:05.Z",
                            "2025-01-02T03:04:05+0900", "2025-01-02T03:04:05Zx", "2025-1-02T03:04:05Z"}) {
        EXPECT_FALSE(is_rfc3339(bad)) << bad;
    }
}

// --- signatures ------------------------------------------------------------------

// Made with the minisign program (0.11): a key pair without password (-G -W),
// then -S for the prehashed and -S -l for the legacy signature. Its secret
// key was thrown away.
struct MinisignFixture {
    // The setting form is the base64 of the whole public-key file, as
    // MinisignSigner::public_key_setting produces.
    std::string key_setting = to_base64(read_file(WENDREL_MINISIGN_FIXTURES "/key.pub"));
    std::string data = read_file(WENDREL_MINISIGN_FIXTURES "/package.bin");
    std::string prehashed = read_file(WENDREL_MINISIGN_FIXTURES "/package.bin.minisig");
    std::string legacy = read_file(WENDREL_MINISIGN_FIXTURES "/package.bin.legacy.minisig");
};

TEST(Minisign, AcceptsTheMinisignProgramsSignaturesInBothForms) {
    const MinisignFixture f;
    ASSERT_EQ(f.key_setting.size(), 152u);  // the settings' documented length
    const auto key = parse_public_key(f.key_setting);
    ASSERT_TRUE(key.has_value()) << key.error();
    // Each signature must verify both as file text and base64-encoded, and flipping the lowest bit
    // of the data's last byte must give the mismatch error.
    for (const auto& sig : {f.prehashed, f.legacy}) {
        EXPECT_TRUE(verify_signature(f.data, sig, *key).has_value());
        EXPECT_TRUE(verify_signature(f.data, to_base64(sig), *key).has_value());  // the feed's form
        std::string changed = f.data;
        changed.back() ^= 1;
        const auto refused = verify_signature(changed, sig, *key);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), "署名がパッケージと一致しません");
    }
}

TEST(Minisign, RefusesEveryTamperedPart) {
    const MinisignSigner signer;
    const auto key = parse_public_key(signer.public_key_setting());
    ASSERT_TRUE(key.has_value()) << key.error();
    const std::string data = "\x7f" "ELF package bytes";

    // Lines count from 0: 0 is the untrusted comment, 1 the signature line, 2 the trusted comment
    // and 3 the global signature; the text must hold at least index newlines.
    auto replace_line = [](std::string text, int index, const std::string& with) {
        std::size_t start = 0;
        for (int i = 0; i < index; ++i) start = text.find('\n', start) + 1;
        return text.replace(start, text.find('\n', start) - start, with);
    };
    const MinisignSigner other;
    // Signed by the right key, but claiming another key's id.
    MinisignSigner relabelled = signer;
    // The copy keeps the signer's key pair but takes the other key id, so the signature itself is
    // valid and only the id check can refuse it.
    relabelled.key_id = other.key_id;
    const std::string other_key_id = relabelled.sign(data);
    const std::string good = signer.sign(data);
    // Signed over the plain data but labelled with the prehashed "ED" bytes, so the verifier
    // hashes first and the signature no longer matches.
    const std::string legacy_signed_as_prehashed = signer.sign(data, MinisignSigner::Form::Legacy, "c", "ED");

    struct Case {
        const char* what;
        std::string signature;
        std::string reason;
    } cases[] = {
        {"wrong key id", other_key_id, "署名の鍵 ID が公開鍵と一致しません"},
        {"another key", other.sign(data), "署名の鍵 ID が公開鍵と一致しません"},
        {"edited trusted comment", replace_line(good, 2, "trusted comment: timestamp:1767225600\tfile:other"),
         "信頼済みコメントの署名が一致しません"},
        {"trusted comment removed", replace_line(good, 2, "untrusted comment: x"), "信頼済みコメントがありません"},
        {"unknown algorithm", signer.sign(data, MinisignSigner::Form::Prehashed, "c", "EX"), "対応していない署名方式です"},
        {"algorithm bytes swapped", legacy_signed_as_prehashed, "署名がパッケージと一致しません"},
        {"truncated", good.substr(0, good.find("\ntrusted comment:")), "署名の行が足りません"},
        {"signature line not base64", replace_line(good, 1, "not base64!"), "署名の行を読めません"},
        {"not minisign at all", to_base64("hello"), "署名が minisign の署名ではありません"},
        {"empty", "", "署名が minisign の署名ではありません"},
    };
    // Each case must fail with exactly its own reason, so the order of the verifier's checks
    // matters: the key id is checked before the signature and the trusted comment.
    for (const auto& c : cases) {
        const auto r = verify_signature(data, c.signature, *key);
        ASSERT_FALSE(r.has_value()) << c.what;
        EXPECT_EQ(r.error(), c.reason) << c.what;
    }
    // The untampered prehashed and legacy signatures still verify, so the refusals above come from
    // the edits alone.
    EXPECT_TRUE(verify_signature(data, good, *key).has_value());
    EXPECT_TRUE(verify_signature(data, signer.sign(data, MinisignSigner::Form::Legacy), *key).has_value());
    // Windows line ends from a publisher's tooling are fine.
    std::string crlf;
    // Every "\n" becomes "\r\n", then the text is base64-encoded as the feed would carry it.
    for (char ch : good) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    EXPECT_TRUE(verify_signature(data, to_base64(crlf), *key).has_value());
}

TEST(Minisign, ReadsTheConfiguredKeyInItsForms) {
    const MinisignSigner signer;
    const std::string file = signer.public_key_file();
    // The key line is the second line of the file: 56 base64 characters encoding 42 bytes, "Ed"
    // plus the 8-byte id plus the 32-byte key.
    const std::string key_line = file.substr(file.find('\n') + 1, 56);
    // Accepted forms: the base64 of the file, the file text itself and the bare key line; each
    // must yield the signer's key id.
    for (const auto& form : {signer.public_key_setting(), file, key_line}) {
        const auto key = parse_public_key(form);
        ASSERT_TRUE(key.has_value()) << form;
        EXPECT_EQ(key->key_id, signer.key_id);
    }
    // Refused: empty text, short base64 text, a key line cut to 40 characters, and encoded files
    // with no key line or a too-short one.
    for (const std::string& bad : {std::string(), std::string("c2hvcnQ="), key_line.substr(0, 40),
                                  to_base64("untrusted comment: x\n"), to_base64("untrusted comment: x\nAAAA\n")}) {
        EXPECT_FALSE(parse_public_key(bad).has_value()) << bad;
    }
}

// --- progress ---------------------------------------------------------------------

TEST(Progress, PercentageArithmetic) {
    // Expected values are whole percents rounded down from done/total*100; 0/0 gives 0, while 1/0
    // and an overflowing result both give the largest 32-bit value.
    struct Case {
        std::uint64_t done, total;
        std::uint32_t percent;
    } cases[] = {
        {300, 1000, 30}, {600, 1000, 60}, {1000, 1000, 100}, {2, 3, 66},
        {29, 100, 28},  // 29/100 in double is just below 0.29
        {1500, 1000, 150}, {0, 1000, 0}, {0, 0, 0},  // NaN
        {1, 0, 4294967295u}, {std::numeric_limits<std::uint64_t>::max(), 1, 4294967295u},
    };
    // For example 2/3 is 0.666... of the way, so 66, and 1500/1000 gives 150 because done above
    // total is not clamped.
    for (const auto& c : cases) EXPECT_EQ(download_percent(c.done, c.total), c.percent) << c.done << "/" << c.total;
}

TEST(Progress, OneLinePerChunk) {
    // Text that LogCapture places between the level and the message in each captured event.
    const std::string t = " tidewell_lib::features::updater: ";
    {
        LogCapture log("info");
        auto chunk = progress_logger();
        // The logger adds each chunk to a running total, so chunks of 300, 300 and 400 report 300,
        // 600 and 1000.
        for (std::size_t n : {300, 300, 400}) chunk(n, 1000);
        EXPECT_EQ(log.events(), (std::vector<std::string>{"INFO" + t + "ダウンロード中... 30% (300/1000)",
                                                          "INFO" + t + "ダウンロード中... 60% (600/1000)",
                                                          "INFO" + t + "ダウンロード中... 100% (1000/1000)"}));
    }
    {
        LogCapture log("info");
        // A new logger starts its total at zero; 2+2 gives 4/3, shown as 133%, and an unknown
        // total prints only the running byte count, 2+2+5 = 9.
        auto chunk = progress_logger();
        chunk(2, 3);
        chunk(2, 3);
        chunk(5, std::nullopt);
        EXPECT_EQ(log.events(), (std::vector<std::string>{"INFO" + t + "ダウンロード中... 66% (2/3)",
                                                          "INFO" + t + "ダウンロード中... 133% (4/3)",
                                                          "INFO" + t + "ダウンロード中... 9 bytes"}));
    }
}

TEST(LogSafe, EscapesControlCharacters) {
    EXPECT_EQ(log_safe("a\nb\r\tc\x1b[31md\x7f"), "a\\nb\\r\\tc\\x1b[31md\\x7f");
    EXPECT_EQ(log_safe("\xc2\x9b" "31m ü 日本"), "\\u{9b}31m ü 日本");
    // Percent signs and braces pass through unchanged.
    EXPECT_EQ(log_safe("100% {} %s"), "100% {} %s");
}

// --- hand-over --------------------------------------------------------------------

struct InstallFolder {
    TempDir dir;
    // Declared after dir so the folder exists before the old executable is written into it.
    fs::path exe = dir.write("wendrel", "old executable");
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        // Lists every name in the folder, so tests can check that no temporary file is left
        // behind.
        for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
        return names;
    }
};

TEST(Handover, ReplacesTheExecutableWithMode0755) {
    InstallFolder folder;
    ::chmod(folder.exe.c_str(), 0700);
    struct stat before{};
    ::stat(folder.exe.c_str(), &before);
    const std::string bytes("\x7f" "ELF\0new", 8);

    ASSERT_TRUE(replace_executable(bytes, folder.exe).has_value());
    EXPECT_EQ(read_file(folder.exe), bytes);
    struct stat after{};
    ::stat(folder.exe.c_str(), &after);
    // Masks off the file-type bits, keeping the permission, setuid, setgid and sticky bits.
    EXPECT_EQ(after.st_mode & 07777, 0755u);
    // A new file took the name: a process running the old one keeps its image.
    EXPECT_NE(after.st_ino, before.st_ino);
    // Only the executable remains, so the temporary file was renamed onto it rather than copied.
    EXPECT_EQ(folder.entries(), std::vector<std::string>{"wendrel"});
}

TEST(Handover, FailuresLeaveTheOldExecutableAndNoLeftovers) {
    // Makes a callable that accepts any arguments, sets errno to err and returns -1, to fail one
    // step of the hand-over.
    auto failing = [](int err) {
        return [err](auto&&...) -> int {
            errno = err;
            return -1;
        };
    };
    struct Case {
        const char* what;
        FileOps ops;
        std::string expected;
    } cases[] = {
        {"folder not writable", {failing(EACCES), system_file_ops().write, system_file_ops().rename},
         "インストール先に書き込めません: "},
        {"disk full", {system_file_ops().make_temp, failing(ENOSPC), system_file_ops().rename},
         "更新ファイルを書き込めません: "},
        {"rename refused", {system_file_ops().make_temp, system_file_ops().write, failing(EPERM)},
         "実行ファイルを置き換えられません: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        InstallFolder folder;
        const auto r = replace_executable("\x7f" "ELF new", folder.exe, c.ops);
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().starts_with(c.expected)) << r.error();
        // After any failing step the old executable is unchanged and the temporary file is gone.
        EXPECT_EQ(read_file(folder.exe), "old executable");
        EXPECT_EQ(folder.entries(), std::vector<std::string>{"wendrel"});
    }
    InstallFolder folder;
    // make_temp fails first, so the null write and rename are never called.
    const auto r = replace_executable("x", folder.exe, {failing(EACCES), nullptr, nullptr});
    // The full message is the step's prefix, the install folder and the strerror text for EACCES.
    EXPECT_EQ(r.error(), "インストール先に書き込めません: " + folder.dir.path().string() + ": Permission denied");
}

TEST(HandoverDeathTest, ExitsWithStatusZeroAfterFlushing) {
    // Forked, not re-run: the child must replace the file this test made.
    GTEST_FLAG_SET(death_test_style, "fast");
    InstallFolder folder;
    EXPECT_EXIT(
        {
            if (replace_executable("\x7f" "ELF new", folder.exe)) exit_after_handover();
            std::abort();
        },
        ::testing::ExitedWithCode(0), "");
    // The parent sees the child's new bytes, so the file was written before the child exited.
    EXPECT_EQ(read_file(folder.exe), "\x7f" "ELF new");
}

TEST(Handover, FindsTheRunningExecutable) {
    const auto exe = running_executable();
    ASSERT_TRUE(exe.has_value()) << exe.error();
    // The test binary is the running process, so its file name must come back.
    EXPECT_EQ(exe->filename(), "updater_test");
}

}  // namespace
