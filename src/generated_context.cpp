/*
 * Assembles the application's fixed shell context from compiled-in configuration: identity
 * strings, windows parsed from a JSON array, plugin settings, the embedded asset table and a drawn
 * default icon. build_generated_context converts each element of the windows array through
 * window_from and draws the icon once per call, so the same values come back on every call.
 */
#include "generated_context.h"

#include <algorithm>
#include <cmath>

#include "app_config.h"

const wendrel::shell::AssetTable& wendrel_frontend_assets();

namespace wendrel {
namespace {

shell::WindowConfig window_from(const nlohmann::json& w) {
    shell::WindowConfig c;
    // "label" is required: at() throws when it is absent, while every other key falls back to a
    // default, e.g. a bare {"label":"main"} gives index.html, an empty title and 800x600.
    c.label = w.at("label").get<std::string>();
    c.url = w.value("url", "index.html");
    c.title = w.value("title", "");
    c.width = w.value("width", 800.0);
    c.height = w.value("height", 600.0);
    if (auto bg = w.find("backgroundColor"); bg != w.end())
        for (std::size_t i = 0; i < 4 && i < bg->size(); ++i) c.background[i] = (*bg)[i].get<std::uint8_t>();
    return c;
}

}  // namespace

shell::Icon default_window_icon() {
    // A clock face: orange disc, white rim and hands, on a transparent square.
    constexpr int n = 256;
    shell::Icon icon{n, n, std::vector<std::uint8_t>(std::size_t(n) * n * 4, 0)};
    const double c = (n - 1) / 2.0;
    auto near_segment = [](double px, double py, double ax, double ay, double bx, double by, double w) {
        double dx = bx - ax, dy = by - ay;
        // t is the projection of the pixel onto the segment, clamped to 0..1 so the nearest point
        // never leaves the segment's ends.
        double t = std::clamp(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
        return std::hypot(px - (ax + t * dx), py - (ay + t * dy)) <= w;
    };
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
            double r = std::hypot(x - c, y - c);
            auto* p = &icon.rgba[(std::size_t(y) * n + x) * 4];
            if (r > 120) continue;
            // With c = 127.5, pixel (127, 60) lies 67.5 from the centre and 0.5 from the vertical
            // hand, which ends at y = 49.5, so it is painted white.
            bool white = r > 108 || near_segment(x, y, c, c, c, c - 78, 9) || near_segment(x, y, c, c, c + 56, c, 9);
            p[0] = white ? 255 : 234;
            p[1] = white ? 255 : 88;
            p[2] = white ? 255 : 12;
            p[3] = 255;
        }
    }
    return icon;
}

shell::Context build_generated_context() {
    shell::Context ctx;
    ctx.product_name = config::kProductName;
    ctx.version = config::kVersion;
    ctx.identifier = config::kIdentifier;
    for (const auto& w : nlohmann::json::parse(config::kWindowsJson)) ctx.windows.push_back(window_from(w));
    ctx.plugins = nlohmann::json::parse(config::kPluginsJson);
    ctx.assets = &wendrel_frontend_assets();
    ctx.default_icon = default_window_icon();
    return ctx;
}

}  // namespace wendrel
