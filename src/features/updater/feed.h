// The update feed's side of the exchange: the request address built from the
// endpoint template, and what a reply means.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "features/updater/semver.h"

namespace wendrel::features::updater {

// Which build asks; the feed answers with the package for it.
struct Platform {
    std::string target;
    std::string arch;
    std::string key() const { return target + "-" + arch; }
};

// This build's pair, as it is sent to the feed and logged.
Platform this_platform();

// Replaces {{target}}, {{arch}} and {{current_version}}, also written
// percent-encoded (%7B%7B...%7D%7D, either hex case). The values are
// percent-encoded where a URL needs it.
std::string fill_endpoint(std::string_view templ, const Platform& platform, std::string_view current_version);

struct Release {
    std::string version;  // canonical, without "v"
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string url;
    std::string signature;
};

// A reply's meaning: a newer release, nothing newer (nullopt), or the reason
// the reply cannot be used. The whole reply is read before versions are
// compared, so a broken reply fails even when it offers nothing new.
std::expected<std::optional<Release>, std::string> read_feed_reply(int status, std::string_view body,
                                                                   const Platform& platform,
                                                                   const Version& current);

bool is_rfc3339(std::string_view text);

}  // namespace wendrel::features::updater
