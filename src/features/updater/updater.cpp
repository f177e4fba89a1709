/*
 * Implements Updater and UpdateOffer. Updater::make validates the plugin settings and the current
 * version, then freezes them in an UpdaterConfig held through a shared pointer to const. check()
 * queries the endpoints in order and wraps the first usable release into an UpdateOffer that
 * shares that config. download_and_install fetches the package into memory under a size cap,
 * verifies its signature against the configured key and checks that it is ELF. It then passes
 * those same bytes to replace_executable and calls exit_process.
 */
#include "features/updater/updater.h"

#include <boost/asio/use_awaitable.hpp>

#include "shared/api_client.h"
#include "shared/http_engine.h"
#include "shared/log.h"

namespace wendrel::features::updater {
namespace {

namespace http = shared::http;

std::string user_agent(const UpdaterConfig& config) { return "wendrel-updater/" + config.options.current_version; }

// The ELF magic: byte 0x7f followed by "ELF".
bool is_elf_executable(std::string_view bytes) { return bytes.starts_with("\x7f" "ELF"); }

}  // namespace

std::expected<Updater, std::string> Updater::make(const shell::UpdaterSettings& settings, UpdaterOptions options) {
    // Every endpoint must be https before any network access; a single bad entry fails the whole
    // updater rather than being skipped.
    if (settings.endpoints.empty()) return std::unexpected(std::string("アップデートのエンドポイントが設定されていません"));
    for (const auto& e : settings.endpoints) {
        if (!e.starts_with("https://"))
            return std::unexpected("エンドポイントは https のアドレスでなければなりません: " + e);
    }
    if (settings.pubkey.empty()) return std::unexpected(std::string("アップデートの公開鍵が設定されていません"));
    auto key = parse_public_key(settings.pubkey);
    if (!key) return std::unexpected("公開鍵を読めません: " + key.error());
    // Every mode hands over the same way here: nothing more is asked of the user.
    const auto& mode = settings.install_mode;
    // An empty mode is accepted, as are the three listed names.
    if (!mode.empty() && mode != "passive" && mode != "basicUi" && mode != "quiet")
        return std::unexpected("インストールモードに対応していません: " + mode);
    // The current version must parse, because check() compares feed releases against it.
    auto current = parse_version(options.current_version);
    if (!current) return std::unexpected("現在のバージョンを読めません: " + options.current_version);

    auto config = std::make_shared<UpdaterConfig>();
    config->endpoints = settings.endpoints;
    config->key = *key;
    config->current = std::move(*current);
    config->options = std::move(options);
    return Updater(std::move(config));
}

boost::asio::awaitable<std::expected<std::optional<UpdateOffer>, std::string>> Updater::check() const {
    // The copied pointer keeps the config alive across the co_await, even if the Updater is
    // destroyed meanwhile.
    const auto config = config_;
    const auto& opts = config->options;
    std::string failure;
    // Only the last failure is kept: if two endpoints both fail, the second one's reason is
    // returned. make() ensures at least one endpoint, and the loop runs to its end only when every
    // endpoint failed.
    for (const auto& endpoint : config->endpoints) {
        http::Request request;
        request.method = "GET";
        request.url = fill_endpoint(endpoint, opts.platform, opts.current_version);
        request.header_lines = {"Accept: application/json"};
        request.timeout = opts.check_timeout;
        request.connect_timeout = opts.connect_timeout;
        request.user_agent = user_agent(*config);
        log::debug(kLogTarget, "アップデートフィードに問い合わせ中", {{"url", request.url}});

        const auto result = co_await http::async_perform(std::move(request), boost::asio::use_awaitable);
        if (!result) {
            failure = result.error().text;
            continue;
        }
        if (result->body_error) {
            failure = *result->body_error;
            continue;
        }
        auto release = read_feed_reply(result->status, result->body, opts.platform, config->current);
        if (!release) {
            failure = std::move(release.error());
            continue;
        }
        // A feed with no newer release ends the search; later endpoints are not asked.
        if (!*release) co_return std::nullopt;

        UpdateOffer offer;
        offer.current_version = opts.current_version;
        offer.version = std::move((*release)->version);
        offer.notes = std::move((*release)->notes);
        offer.pub_date = std::move((*release)->pub_date);
        offer.url = std::move((*release)->url);
        offer.signature = std::move((*release)->signature);
        // The offer shares the config, so it can still download after this Updater is gone.
        offer.config_ = config;
        co_return offer;
    }
    co_return std::unexpected(std::move(failure));
}

boost::asio::awaitable<std::expected<void, std::string>> UpdateOffer::download_and_install(ChunkFn on_chunk,
                                                                                         FinishFn on_finish) const {
    const auto config = config_;
    // An offer not produced by check(), such as a default-constructed one, has no config.
    if (!config) co_return std::unexpected(std::string("アップデーターのない更新情報です"));
    const auto& opts = config->options;
    const std::uint64_t cap = opts.max_package_bytes;

    // Filled on the transfer thread; read here only after the transfer ended.
    struct Download {
        std::string bytes;
        bool too_large = false;
    };
    auto download = std::make_shared<Download>();

    http::Request request;
    request.method = "GET";
    request.url = url;
    request.header_lines = {"Accept: application/octet-stream"};
    request.timeout = std::chrono::milliseconds(0);  // no overall limit: the stall limit ends a dead download
    request.connect_timeout = opts.connect_timeout;
    request.low_speed_bytes = opts.stall_bytes_per_second;
    request.low_speed_time = opts.stall_time;
    request.user_agent = user_agent(*config);
    request.on_body_chunk = [download, cap, on_chunk](std::string_view chunk, std::optional<std::uint64_t> total) {
        // The stated total is checked at once and the running size on every chunk, so a reply
        // without a total, or one sending more than it stated, still stops at the cap. With a cap
        // of 100 and 60 bytes held, a 50-byte chunk is refused.
        if ((total && *total > cap) || download->bytes.size() + chunk.size() > cap) {
            download->too_large = true;
            return false;
        }
        // Reserves once, before the first chunk; the total has already passed the cap check, so
        // the reservation is bounded by the cap.
        if (download->bytes.empty() && total) download->bytes.reserve(static_cast<std::size_t>(*total));
        download->bytes.append(chunk);
        if (on_chunk) on_chunk(chunk.size(), total);
        return true;
    };

    const auto result = co_await http::async_perform(std::move(request), boost::asio::use_awaitable);
    // Checked before the transfer's own result, so the size limit is the reason reported whenever
    // the callback refused a chunk.
    if (download->too_large)
        co_return std::unexpected("パッケージが大きすぎます (上限 " + std::to_string(cap) + " バイト)");
    if (!result) co_return std::unexpected("パッケージをダウンロードできません: " + result.error().text);
    // Any status outside 2xx fails here, even when a body arrived.
    if (result->status < 200 || result->status > 299)
        co_return std::unexpected("パッケージのダウンロードに失敗しました: " + shared::status_with_reason(result->status));
    if (result->body_error) co_return std::unexpected("パッケージをダウンロードできません: " + *result->body_error);
    if (on_finish) on_finish();

    const std::string_view bytes = download->bytes;
    if (auto verified = verify_signature(bytes, signature, config->key); !verified)
        co_return std::unexpected("署名の検証に失敗しました: " + verified.error());
    // Runs after verification, so a signed package that is not an executable is still refused
    // before it replaces anything.
    if (!is_elf_executable(bytes)) co_return std::unexpected(std::string("パッケージが Linux の実行ファイルではありません"));

    std::filesystem::path target = opts.install_path;
    if (target.empty()) {
        auto running = running_executable();
        if (!running) co_return std::unexpected(std::move(running.error()));
        target = std::move(*running);
    }
    // The very bytes that were verified; nothing is read back from disk.
    if (auto replaced = replace_executable(bytes, target, opts.file_ops); !replaced)
        co_return std::unexpected(std::move(replaced.error()));
    // In the application exit_process does not return; when it does return, success is reported to
    // the caller.
    if (opts.exit_process) opts.exit_process();
    co_return std::expected<void, std::string>{};
}

}  // namespace wendrel::features::updater
