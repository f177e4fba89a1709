// The value the shell is built from: identity, windows, plugin settings and
// the embedded front end. Built once at start-up and never changed.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/assets.h"

namespace wendrel::shell {

struct WindowConfig {
    std::string label;
    std::string url;  // a page of the embedded table, e.g. "index.html"
    std::string title;
    double width = 800;
    double height = 600;
    std::array<std::uint8_t, 4> background{255, 255, 255, 255};  // RGBA
    bool visible = true;
    bool decorations = true;
    bool resizable = true;
};

struct Icon {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;  // width * height * 4
};

struct Context {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    const AssetTable* assets = nullptr;
    nlohmann::json plugins = nlohmann::json::object();  // settings keyed by plugin name
    Icon default_icon;
};

}  // namespace wendrel::shell
