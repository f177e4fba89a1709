/*
 * Runs the launch-time update check against an UpdateHost, which carries the current version, a
 * factory for the Updater and a blocking question to the user. run_update_check logs the platform,
 * calls check_update, asks through host.ask when an offer comes back and calls install_update on
 * consent. Each failure is mapped to an UpdaterError kind and written to the log, never returned.
 * host_of builds the host from an application handle; the other helpers render the dialog,
 * progress lines and escaped log text.
 */
#include "features/updater/update_check.h"

#include <cmath>
#include <cstdio>
#include <memory>

#include "shared/log.h"
#include "shell/plugins/updater.h"

namespace wendrel::features::updater {
namespace {

void info(std::string_view message) { log::info(kLogTarget, message); }
void warn(std::string_view message) { log::warn(kLogTarget, message); }

}  // namespace

std::string UpdaterError::text() const {
    switch (kind) {
        case Kind::InitFailed: return "Updaterの初期化に失敗: " + description;
        case Kind::CheckFailed: return "アップデートチェックに失敗: " + description;
        // Breaks out to the return after the switch, which also covers a kind outside the three
        // named ones.
        case Kind::InstallFailed: break;
    }
    return "アップデートのインストールに失敗: " + description;
}

std::string log_safe(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    char buf[12];
    // Works byte by byte, so UTF-8 passes through unchanged except the two-byte C1 sequences
    // below.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            // C1 controls (U+0080..U+009F): a terminal may read U+009B as an escape.
            std::snprintf(buf, sizeof buf, "\\u{%02x}", static_cast<unsigned char>(text[i + 1]));
            out += buf;
            ++i;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

std::uint32_t download_percent(std::uint64_t downloaded, std::uint64_t total) {
    // A total of 0 gives NaN for 0/0, which returns 0, and +inf otherwise, which clamps to the u32
    // maximum; 50 of 200 gives 25.0 and returns 25.
    const double percent = static_cast<double>(downloaded) / static_cast<double>(total) * 100.0;
    // A plain cast of an out-of-range double is undefined: clamp first.
    if (std::isnan(percent) || percent <= 0.0) return 0;
    if (percent >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(percent);
}

shell::DialogPlugin::Message confirmation_dialog(const UpdateOffer& offer) {
    return {"アップデート確認",
            "新しいバージョン " + offer.version + " が利用可能です。\n\n現在のバージョン: " + offer.current_version +
                "\n\n今すぐアップデートをインストールしますか？",
            shell::DialogPlugin::Kind::Info};
}

std::expected<Updater, std::string> make_updater(const shell::AppHandle& app) {
    const auto* plugin = app.plugin<shell::UpdaterPlugin>();
    if (!plugin) return std::unexpected(std::string("updater プラグインが登録されていません"));
    UpdaterOptions options;
    options.current_version = app.package_version();
    return Updater::make(plugin->settings(), std::move(options));
}

UpdateHost host_of(const shell::AppHandle& app) {
    return {
        app.package_version(),
        [app] { return make_updater(app); },
        [app](shell::DialogPlugin::Message message) {
            auto* dialog = app.plugin<shell::DialogPlugin>();
            // Without a registered dialog plugin the answer is false, so nothing is installed.
            return dialog != nullptr && dialog->blocking_show(std::move(message));
        },
    };
}

boost::asio::awaitable<std::expected<std::optional<UpdateOffer>, UpdaterError>> check_update(UpdateHost host) {
    auto updater = host.make_updater();
    if (!updater) co_return std::unexpected(UpdaterError{UpdaterError::Kind::InitFailed, std::move(updater.error())});

    const Platform platform = this_platform();
    info("期待されるリクエストパラーメーター: target=" + platform.target + "&arch=" + platform.arch +
         "&current_version=" + host.current_version);
    info("アップデートチェックリクエストを送信中...");

    auto checked = co_await updater->check();
    if (!checked) {
        warn("アップデートチェックリクエストが失敗しました: " + log_safe(checked.error()));
        warn("エラーの詳細を確認するため、上記のURLに手動でアクセスしてレスポンスを確認してください");
        co_return std::unexpected(UpdaterError{UpdaterError::Kind::CheckFailed, std::move(checked.error())});
    }
    // Release notes come from the feed, so they pass through log_safe like every outside text.
    if (*checked && (*checked)->notes) info("リリースノート: " + log_safe(*(*checked)->notes));
    co_return std::move(*checked);
}

UpdateOffer::ChunkFn progress_logger() {
    // Chunks arrive one after another from the transfer thread.
    auto downloaded = std::make_shared<std::uint64_t>(0);
    return [downloaded](std::size_t chunk, std::optional<std::uint64_t> total) {
        *downloaded += chunk;
        if (total) {
            info("ダウンロード中... " + std::to_string(download_percent(*downloaded, *total)) + "% (" +
                 std::to_string(*downloaded) + "/" + std::to_string(*total) + ")");
        } else {
            info("ダウンロード中... " + std::to_string(*downloaded) + " bytes");
        }
    };
}

boost::asio::awaitable<std::expected<void, UpdaterError>> install_update(UpdateOffer offer) {
    // Runs once the transfer has succeeded, before the signature is checked.
    auto on_finish = [] { info("ダウンロード完了。インストール中..."); };
    auto installed = co_await offer.download_and_install(progress_logger(), std::move(on_finish));
    if (!installed)
        co_return std::unexpected(UpdaterError{UpdaterError::Kind::InstallFailed, std::move(installed.error())});
    co_return std::expected<void, UpdaterError>{};
}

boost::asio::awaitable<void> run_update_check(UpdateHost host) {
    const Platform platform = this_platform();
    info("アップデートチェックを開始...");
    info("現在のバージョン: " + host.current_version);
    info("プラットフォーム: target=" + platform.target + ", arch=" + platform.arch);
    info("設定されたエンドポイント: " + std::string(kConfigFile) + " の plugins.updater.endpoints を参照");

    auto checked = co_await check_update(host);
    if (!checked) {
        warn("アップデートチェック中にエラーが発生しました: " + log_safe(checked.error().text()));
        co_return;
    }
    if (!*checked) {
        info("アップデートはありません。最新バージョンを使用中です。");
        co_return;
    }
    const UpdateOffer& offer = **checked;
    info("新しいバージョンが利用可能です: " + offer.current_version + " -> " + offer.version);

    // This worker waits here while the main thread shows the dialog.
    if (!host.ask(confirmation_dialog(offer))) {
        info("ユーザーがアップデートをキャンセルしました");
        co_return;
    }
    info("ユーザーがアップデートを承認しました");

    // In the application a successful install ends the process inside this call, so only failures
    // come back here to be logged.
    auto installed = co_await install_update(offer);
    if (!installed) warn("アップデートのインストール中にエラーが発生しました: " + log_safe(installed.error().text()));
}

boost::asio::awaitable<void> run_update_check(shell::AppHandle app) {
    // Only adapts the handle into a host; the routine itself lives in the UpdateHost overload.
    co_await run_update_check(host_of(app));
}

}  // namespace wendrel::features::updater
