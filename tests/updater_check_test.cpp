// The update check as the app runs it, against a loopback HTTPS feed: the
// exact log lines of every outcome, the question asked, and the download,
// signature check and hand-over into a temp folder standing in for the
// install location.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <regex>

#include "features/updater/update_check.h"
#include "support/https_fake.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "support/temp_dir.h"
#include "updater_signer.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace wendrel::features::updater;
using wendrel::shell::DialogPlugin;
using wendrel::testing::FakeReply;
using wendrel::testing::HttpsFake;
using wendrel::testing::LogCapture;
using wendrel::testing::MinisignSigner;
using wendrel::testing::read_file;
using wendrel::testing::TempDir;

class FeedEnvironment : public ::testing::Environment {
public:
    // Runs once before any test, so every check in this binary reaches only the loopback fakes and
    // trusts only the test CA.
    void SetUp() override { wendrel::testing::use_loopback_https(); }
};
// Registered during static initialisation; gtest takes ownership of the environment object.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new FeedEnvironment);

const std::string T = " tidewell_lib::features::updater: ";
std::string I(std::string_view m) { return "INFO" + T + std::string(m); }
std::string W(std::string_view m) { return "WARN" + T + std::string(m); }

// The four lines every outcome begins with, for version 0.1.19 on linux x86_64. They appear even
// when creating the updater fails.
const std::vector<std::string> kOpening = {
    I("アップデートチェックを開始..."),
    I("現在のバージョン: 0.1.19"),
    I("プラットフォーム: target=linux, arch=x86_64"),
    I("設定されたエンドポイント: config/app.json の plugins.updater.endpoints を参照"),
};
// Logged only after the updater has been created, just before the feed request; the
// initialisation-failure cases lack them.
const std::vector<std::string> kRequest = {
    I("期待されるリクエストパラーメーター: target=linux&arch=x86_64&current_version=0.1.19"),
    I("アップデートチェックリクエストを送信中..."),
};

// Joins the groups in the order given.
std::vector<std::string> lines(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The first four bytes form an ELF header, so the executable check passes. The rest follows i*31 %
// 251, for example byte 4 is 124 and byte 10 is 59. A size below 4 still gives the four header
// bytes.
std::string package_bytes(std::size_t size) {
    std::string bytes = "\x7f" "ELF";
    for (std::size_t i = 4; i < size; ++i) bytes.push_back(static_cast<char>(i * 31 % 251));
    return bytes;
}

// Blocks until the check has finished on the shared runtime, and rethrows anything it threw.
void run(boost::asio::awaitable<void> task) { wendrel::testing::run_task(std::move(task)); }

// A feed on loopback, a key for it, an install folder, and a record of what
// the user was asked and whether the process would have ended.
struct Bench {
    // Members are initialised in declaration order: feed exists before settings reads its
    // base_url, and dir before exe writes into it.
    HttpsFake feed;
    MinisignSigner signer;
    TempDir dir;
    // Stands in for the installed program; its text "old executable" shows whether it was
    // replaced.
    fs::path exe = dir.write("wendrel", "old executable");
    std::string check_path = "/prod/update/check";

    // The endpoint carries placeholders; the tests expect them filled as
    // target=linux&arch=x86_64&current_version=0.1.19.
    wendrel::shell::UpdaterSettings settings{{feed.base_url() + check_path +
                                              "?target={{target}}&arch={{arch}}&current_version={{current_version}}"},
                                             signer.public_key_setting(),
                                             "passive"};
    // exit_process only counts calls, so a hand-over never ends the test process.
    UpdaterOptions options = [this] {
        UpdaterOptions o;
        o.current_version = "0.1.19";
        o.install_path = exe;
        o.check_timeout = 5s;
        o.exit_process = [this] { ++exits; };
        return o;
    }();

    // The dialog's answer. It is false by default, so the user declines unless a test sets it.
    bool consent = false;
    // The dialog callback runs inside the task on the shared runtime, so asked is written under mu
    // and exits is atomic.
    std::mutex mu;
    std::vector<DialogPlugin::Message> asked;
    std::atomic<int> exits{0};

    // Each call builds the updater from settings and options as they are at that moment, so a test
    // may change them after the Bench is made.
    UpdateHost host() {
        return {"0.1.19", [this] { return Updater::make(settings, options); },
                [this](DialogPlugin::Message m) {
                    std::lock_guard lock(mu);
                    asked.push_back(std::move(m));
                    return consent;
                }};
    }

    // Publishes version 0.2.0 with a linux-x86_64 entry pointing at /pkg/wendrel on the same fake,
    // and serves the package there as octet-stream; notes are added only when given.
    void offer(const std::string& package, const std::string& signature, std::string notes = "") {
        nlohmann::json reply{{"version", "0.2.0"},
                             {"pub_date", "2025-06-01T00:00:00Z"},
                             {"platforms",
                              {{"linux-x86_64", {{"url", feed.base_url() + "/pkg/wendrel"}, {"signature", signature}}}}}};
        if (!notes.empty()) reply["notes"] = notes;
        feed.on("GET", check_path, FakeReply{200, reply.dump()});
        feed.on("GET", "/pkg/wendrel",
                FakeReply{200, package, {{"Content-Type", "application/octet-stream"}}});
    }
};

TEST(UpdateCheck, EveryFeedOutcomeWithItsLogLines) {
    // A failed check logs three warnings, the reason in the first and the last.
    const std::string failed = "アップデートチェックリクエストが失敗しました: ";
    const std::string advice = "エラーの詳細を確認するため、上記のURLに手動でアクセスしてレスポンスを確認してください";
    const std::string during = "アップデートチェック中にエラーが発生しました: アップデートチェックに失敗: ";
    auto check_failed = [&](const std::string& why) {
        return std::vector<std::string>{W(failed + why), W(advice), W(during + why)};
    };
    // Port 1 is never fetched, because these cases decline or fail before any download.
    const std::string pkg = "https://127.0.0.1:1/p";
    struct Case {
        const char* what;
        FakeReply reply;
        std::vector<std::string> after_request;
        bool asks = false;
    } cases[] = {
        {"no update", {204, ""}, {I("アップデートはありません。最新バージョンを使用中です。")}},
        {"newer, with notes", {200, R"({"version":"0.2.0","notes":"修正\n\u001b[31m赤","url":")" + pkg + R"(","signature":"s"})"},
         {I("リリースノート: 修正\\n\\x1b[31m赤"), I("新しいバージョンが利用可能です: 0.1.19 -> 0.2.0"),
          I("ユーザーがアップデートをキャンセルしました")},
         true},
        {"newer, without notes", {200, R"({"version":"v0.1.20","url":")" + pkg + R"(","signature":"s"})"},
         {I("新しいバージョンが利用可能です: 0.1.19 -> 0.1.20"), I("ユーザーがアップデートをキャンセルしました")},
         true},
        {"not newer", {200, R"({"version":"0.1.19","url":")" + pkg + R"(","signature":"s"})"},
         {I("アップデートはありません。最新バージョンを使用中です。")}},
        {"no entry for this platform",
         {200, R"({"version":"0.2.0","platforms":{"windows-x86_64":{"url":")" + pkg + R"(","signature":"s"}}})"},
         check_failed("platforms に linux-x86_64 のエントリがありません")},
        {"server error", {500, "{}"}, check_failed("フィードが失敗のステータスを返しました: 500 Internal Server Error")},
        {"not json", {200, "<html>oops</html>", {{"Content-Type", "text/html"}}},
         check_failed("フィードの応答が JSON ではありません")},
        {"unreadable version", {200, R"({"version":"zwei","url":")" + pkg + R"(","signature":"s"})"},
         check_failed("バージョンを読めません: zwei")},
    };
    // The notes case expects the newline and escape character to be logged escaped. "v0.1.20"
    // expects the leading v to be dropped, and an equal version counts as no update.
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh Bench per case, so no fake rule, key or folder carries over.
        Bench bench;
        bench.feed.on("GET", bench.check_path, c.reply);
        LogCapture log("info");
        run(run_update_check(bench.host()));
        EXPECT_EQ(log.events(), lines({kOpening, kRequest, c.after_request}));
        // Newer versions ask exactly once. Without consent the check ends in cancellation and
        // nothing exits.
        EXPECT_EQ(bench.asked.size(), c.asks ? 1u : 0u);
        EXPECT_EQ(bench.exits, 0);

        const auto requests = bench.feed.requests();
        // Exactly one request even on failure: a single endpoint is not retried.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "GET");
        EXPECT_EQ(requests[0].query, "target=linux&arch=x86_64&current_version=0.1.19");
        EXPECT_EQ(requests[0].header("Accept"), "application/json");
    }
}

TEST(UpdateCheck, AsksWithTheTitleAndTextOnce) {
    Bench bench;
    bench.feed.on("GET", bench.check_path,
                  FakeReply{200, R"({"version":"0.2.0","url":"https://127.0.0.1:1/p","signature":"s"})"});
    run(run_update_check(bench.host()));
    ASSERT_EQ(bench.asked.size(), 1u);
    // Title, text and kind of the one question, with both versions shown in the text.
    EXPECT_EQ(bench.asked[0].title, "アップデート確認");
    EXPECT_EQ(bench.asked[0].text,
              "新しいバージョン 0.2.0 が利用可能です。\n\n現在のバージョン: 0.1.19\n\n今すぐアップデートをインストールしますか？");
    EXPECT_EQ(bench.asked[0].kind, DialogPlugin::Kind::Info);
    // Declined: nothing was downloaded.
    EXPECT_EQ(bench.feed.request_count(), 1u);
}

// Each case fails while the updater is being created, so only the opening lines and one warning
// appear and nothing reaches the feed.
TEST(UpdateCheck, WithoutFeedOrKeyNothingIsSent) {
    struct Case {
        const char* what;
        std::function<void(wendrel::shell::UpdaterSettings&)> change;
        std::string description;
    } cases[] = {
        {"no endpoint", [](auto& s) { s.endpoints.clear(); }, "アップデートのエンドポイントが設定されていません"},
        {"no key", [](auto& s) { s.pubkey.clear(); }, "アップデートの公開鍵が設定されていません"},
        {"short key", [](auto& s) { s.pubkey.resize(40); }, "公開鍵を読めません: 公開鍵ファイルに鍵の行がありません"},
        {"plain http endpoint", [](auto& s) { s.endpoints = {"http://127.0.0.1:1/check"}; },
         "エンドポイントは https のアドレスでなければなりません: http://127.0.0.1:1/check"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bench bench;
        // Applied before host() is called, so the updater is made from the changed settings.
        c.change(bench.settings);
        LogCapture log("info");
        run(run_update_check(bench.host()));
        EXPECT_EQ(log.events(),
                  lines({kOpening, {W("アップデートチェック中にエラーが発生しました: Updaterの初期化に失敗: " + c.description)}}));
        EXPECT_EQ(bench.feed.request_count(), 0u);
    }
}

TEST(UpdateCheck, UnreachableOrHangingFeedFailsTheCheck) {
    {
        Bench bench;
        // Nothing listens there, so the request fails to connect.
        bench.settings.endpoints = {"https://127.0.0.1:" + std::to_string(wendrel::testing::closed_port()) + "/c"};
        LogCapture log("info");
        run(run_update_check(bench.host()));
        const auto events = log.events();
        // 4 opening + 2 request + 3 failure warnings = 9. The first warning is at index 6 and the
        // last at index 8.
        ASSERT_EQ(events.size(), 9u);
        EXPECT_TRUE(events[6].starts_with(W("アップデートチェックリクエストが失敗しました: error sending request: error trying to connect: ")))
            << events[6];
        EXPECT_TRUE(events[8].starts_with(W("アップデートチェック中にエラーが発生しました: アップデートチェックに失敗: error sending request:")))
            << events[8];
    }
    {
        Bench bench;
        // The 300 ms check timeout against a 10 s delay; finishing under 5 s shows check_timeout
        // is what ends the wait.
        bench.options.check_timeout = 300ms;
        FakeReply hang{204, ""};
        hang.delay_before_head = 10s;
        bench.feed.on("GET", bench.check_path, hang);
        LogCapture log("info");
        const auto start = std::chrono::steady_clock::now();
        run(run_update_check(bench.host()));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        EXPECT_TRUE(log.contains("アップデートチェックに失敗: error sending request: operation timed out"));
    }
}

TEST(UpdateCheck, TriesTheNextEndpointWhenOneFails) {
    Bench bench;
    const auto working = bench.settings.endpoints[0];
    // The closed endpoint comes first and the working one second; the no-update line proves the
    // check moved on.
    bench.settings.endpoints = {"https://127.0.0.1:" + std::to_string(wendrel::testing::closed_port()) + "/c", working};
    bench.feed.on("GET", bench.check_path, FakeReply{204, ""});
    LogCapture log("info");
    run(run_update_check(bench.host()));
    EXPECT_TRUE(log.contains("アップデートはありません。"));
}

TEST(UpdateInstall, ConsentDownloadsVerifiesAndHandsOver) {
    Bench bench;
    bench.consent = true;
    // 300 × 1024 = 307200 bytes, the total the progress pattern expects.
    const std::string package = package_bytes(300 * 1024);
    bench.offer(package, bench.signer.feed_signature(package));
    LogCapture log("info");
    run(run_update_check(bench.host()));

    // A single exit request marks the hand-over; the executable now holds the package bytes with
    // mode 0755.
    EXPECT_EQ(bench.exits, 1);
    EXPECT_EQ(read_file(bench.exe), package);
    EXPECT_EQ(fs::status(bench.exe).permissions(), fs::perms(0755));

    const auto events = log.events();
    const auto head = lines({kOpening, kRequest,
                             {I("新しいバージョンが利用可能です: 0.1.19 -> 0.2.0"), I("ユーザーがアップデートを承認しました")}});
    // At least one progress line plus the finish line must follow the expected head.
    ASSERT_GT(events.size(), head.size() + 2);
    EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + head.size()), head);
    // One progress line per chunk, counting up to the stated total, then the finish line.
    const std::regex progress(R"(INFO tidewell_lib::features::updater: ダウンロード中\.\.\. (\d+)% \((\d+)/307200\))");
    std::uint64_t previous = 0;
    // Every line between the head and the last one must be a progress line. The counts rise
    // strictly, their percent must equal download_percent of the same numbers, and the last count
    // must be the full size.
    for (std::size_t i = head.size(); i + 1 < events.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(events[i], m, progress)) << events[i];
        const std::uint64_t done = std::stoull(m[2]);
        EXPECT_GT(done, previous);
        EXPECT_EQ(std::stoul(m[1]), download_percent(done, 307200));
        previous = done;
    }
    EXPECT_EQ(previous, package.size());
    EXPECT_EQ(events.back(), I("ダウンロード完了。インストール中..."));
}

TEST(UpdateInstall, NothingUnverifiedIsInstalled) {
    const std::string package = package_bytes(4096);
    const std::string install = "アップデートのインストール中にエラーが発生しました: アップデートのインストールに失敗: ";
    struct Case {
        const char* what;
        std::function<void(Bench&)> arrange;
        std::string warning;
    } cases[] = {
        {"changed package",
         [&](Bench& b) {
             std::string changed = package;
             // Flips the lowest bit of byte 100 but keeps the signature of the original, so
             // verification must reject it.
             changed[100] ^= 1;
             b.offer(changed, b.signer.feed_signature(package));
         },
         "署名の検証に失敗しました: 署名がパッケージと一致しません"},
        {"signed by another key",
         [&](Bench& b) { b.offer(package, MinisignSigner().feed_signature(package)); },
         "署名の検証に失敗しました: 署名の鍵 ID が公開鍵と一致しません"},
        {"signed, but not an executable",
         [&](Bench& b) { b.offer("#!/bin/sh\necho hi\n", b.signer.feed_signature("#!/bin/sh\necho hi\n")); },
         "パッケージが Linux の実行ファイルではありません"},
        {"package missing",
         [&](Bench& b) {
             b.offer(package, b.signer.feed_signature(package));
             // This second rule for the package path replaces the one offer() set, so the download
             // gets 404.
             b.feed.on("GET", "/pkg/wendrel", FakeReply{404, ""});
         },
         "パッケージのダウンロードに失敗しました: 404 Not Found"},
        {"larger than the cap",
         [&](Bench& b) {
             // A 1000-byte cap against the 4096-byte package.
             b.options.max_package_bytes = 1000;
             b.offer(package, b.signer.feed_signature(package));
         },
         "パッケージが大きすぎます (上限 1000 バイト)"},
        {"install folder not writable",
         [&](Bench& b) {
             // Creating the temp file fails with EACCES, as in a read-only folder. Only the
             // warning's prefix is checked because the system error text follows it.
             b.options.file_ops.make_temp = [](char*) {
                 errno = EACCES;
                 return -1;
             };
             b.offer(package, b.signer.feed_signature(package));
         },
         "インストール先に書き込めません: "},
    };
    // The other-key case signs with a fresh signer whose key ID differs from the configured public
    // key.
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bench bench;
        bench.consent = true;
        c.arrange(bench);
        LogCapture log("info");
        run(run_update_check(bench.host()));
        const auto events = log.events();
        ASSERT_FALSE(events.empty());
        EXPECT_TRUE(events.back().starts_with(W(install + c.warning))) << events.back();
        EXPECT_EQ(bench.exits, 0);
        // The old executable is untouched in every case.
        EXPECT_EQ(read_file(bench.exe), "old executable");
        // The folder holds only the executable, so no temp or partial file is left behind.
        EXPECT_EQ(std::distance(fs::directory_iterator(bench.dir.path()), fs::directory_iterator()), 1);
    }
}

}  // namespace
