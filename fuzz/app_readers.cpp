// The record readers the application hands to read_args (src/lib.cpp: the
// UserConfig reader of features::config). Compiled with g++ like the
// application: clang 16 cannot build a std::function returning
// std::expected<std::any, ...> against libstdc++ 12 (checking that type's
// constructors recurses through std::any's), while it compiles every other use.
#include "fuzz_app_readers.h"

#include <any>

#include "features/config/service.h"

namespace wendrel::fuzz {

bridge::RecordReaders app_readers() {
    bridge::RecordReaders readers;
    readers.user_config = [](const json::Value& v) -> std::expected<std::any, std::string> {
        auto config = features::config::read_user_config(v);
        if (!config) return std::unexpected(std::move(config.error()));
        return std::any(std::move(*config));
    };
    return readers;
}

}  // namespace wendrel::fuzz
