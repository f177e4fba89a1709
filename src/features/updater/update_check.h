// The update check at launch: asks the feed once, in the background, asks the
// user about a newer version and installs it on consent. Every outcome is
// written to the log and nowhere else.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "features/updater/updater.h"
#include "shell/app_handle.h"
#include "shell/plugins/dialog.h"

namespace wendrel::features::updater {

// Where a reader finds the configured endpoints.
inline constexpr std::string_view kConfigFile = "config/app.json";

struct UpdaterError {
    enum class Kind { InitFailed, CheckFailed, InstallFailed };
    Kind kind;
    std::string description;

    std::string text() const;
};

// What the routine needs of the application: made from the handle in the
// app, by hand in tests.
struct UpdateHost {
    std::string current_version;
    std::function<std::expected<Updater, std::string>()> make_updater;
    // Blocks until the user answers; true for OK.
    std::function<bool(shell::DialogPlugin::Message)> ask;
};

// The updater from the `updater` plugin's settings, for the app's own version.
std::expected<Updater, std::string> make_updater(const shell::AppHandle& app);
UpdateHost host_of(const shell::AppHandle& app);

boost::asio::awaitable<void> run_update_check(shell::AppHandle app);
boost::asio::awaitable<void> run_update_check(UpdateHost host);

boost::asio::awaitable<std::expected<std::optional<UpdateOffer>, UpdaterError>> check_update(UpdateHost host);

// Returns only on failure in the app: a successful hand-over ends the process.
boost::asio::awaitable<std::expected<void, UpdaterError>> install_update(UpdateOffer offer);

shell::DialogPlugin::Message confirmation_dialog(const UpdateOffer& offer);

// The chunk callback of install_update: one progress line per chunk, counting
// from zero.
UpdateOffer::ChunkFn progress_logger();

// downloaded / total * 100 in double, clamped to u32 and truncated; NaN gives 0.
std::uint32_t download_percent(std::uint64_t downloaded, std::uint64_t total);

// Text from outside (the feed, the network) made safe for one log line:
// control characters are written as escapes.
std::string log_safe(std::string_view text);

}  // namespace wendrel::features::updater
