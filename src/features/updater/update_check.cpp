#include "features/updater/update_check.h"

namespace wendrel::features::updater {

boost::asio::awaitable<void> run_update_check(shell::AppHandle app) {
    (void)app;
    co_return;
}

}  // namespace wendrel::features::updater
