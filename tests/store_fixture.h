// Shared by the store suites: a temp home for each test, with the known
// folders, the loaded key and the injected faults reset around it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "shared/platform.h"
#include "shared/protect.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace wendrel::testing {

class StoreTest : public ::testing::Test {
protected:
    StoreTest()
        : home_("HOME", (tmp_.path() / "home").string()),
          data_("XDG_DATA_HOME", (tmp_.path() / "data").string()),
          config_("XDG_CONFIG_HOME", (tmp_.path() / "config").string()) {
        platform::set_known_folders_for_tests(std::nullopt);
        platform::inject_fault_for_tests(platform::Fault::None);
        protect::forget_key_for_tests();
    }
    ~StoreTest() override {
        platform::set_known_folders_for_tests(std::nullopt);
        platform::inject_fault_for_tests(platform::Fault::None);
        protect::forget_key_for_tests();
    }

    std::filesystem::path store_dir() const { return tmp_.path() / "data" / "com.corvaneth.wendrel"; }
    std::filesystem::path store_file() const { return store_dir() / "wendrel-secure.json"; }

    TempDir tmp_;

private:
    ScopedEnv home_, data_, config_;
};

inline std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

inline std::string slurp(const std::filesystem::path& file) {
    auto r = platform::read_file(file);
    return r ? *r : std::string("<unreadable: ") + r.error().text + ">";
}

inline unsigned mode_of(const std::filesystem::path& p) {
    return static_cast<unsigned>(std::filesystem::status(p).permissions()) & 0777u;
}

}  // namespace wendrel::testing
