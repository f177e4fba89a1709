// The updater behind the `updater` plugin: asks the feed, and for an offer
// downloads the package, checks its minisign signature against the configured
// key and hands it over (see handover.h). Made from the plugin's settings.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/updater/feed.h"
#include "features/updater/handover.h"
#include "features/updater/minisign.h"
#include "shell/plugins/updater.h"

namespace wendrel::features::updater {

inline constexpr std::string_view kLogTarget = "tidewell_lib::features::updater";

struct UpdaterOptions {
    std::string current_version;
    Platform platform = this_platform();
    // Empty: the executable this process runs from.
    std::filesystem::path install_path;
    // The whole package is held in memory so that the bytes installed are the
    // bytes verified; this bounds what a hostile feed can make us hold.
    std::uint64_t max_package_bytes = 512ull * 1024 * 1024;
    std::chrono::milliseconds check_timeout{60000};
    std::chrono::milliseconds connect_timeout{30000};
    // A download slower than this for this long is given up.
    long stall_bytes_per_second = 1024;
    std::chrono::seconds stall_time{60};
    FileOps file_ops = system_file_ops();
    // Called after a successful hand-over; in the application it never returns.
    std::function<void()> exit_process = [] { exit_after_handover(); };
};

struct UpdaterConfig {
    std::vector<std::string> endpoints;
    PublicKey key;
    Version current;
    UpdaterOptions options;
};

class UpdateOffer {
public:
    std::string current_version;
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string url;
    std::string signature;

    // Per received chunk: its length and the total the reply states, if any.
    using ChunkFn = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;
    using FinishFn = std::function<void()>;

    // Downloads, verifies and hands the package over, then ends the process
    // (through the options' exit_process). Any failure before that is returned.
    boost::asio::awaitable<std::expected<void, std::string>> download_and_install(ChunkFn on_chunk,
                                                                                  FinishFn on_finish) const;

private:
    friend class Updater;
    std::shared_ptr<const UpdaterConfig> config_;
};

class Updater {
public:
    // Fails without an endpoint or a usable public key: updating is then off.
    static std::expected<Updater, std::string> make(const shell::UpdaterSettings& settings, UpdaterOptions options);

    // Asks each endpoint in turn until one answers usably: an offer when the
    // feed has a newer version, nullopt when not.
    boost::asio::awaitable<std::expected<std::optional<UpdateOffer>, std::string>> check() const;

private:
    explicit Updater(std::shared_ptr<const UpdaterConfig> config) : config_(std::move(config)) {}
    std::shared_ptr<const UpdaterConfig> config_;
};

}  // namespace wendrel::features::updater
