// The service URL join (join_url) and the log form of a URL
// (without_userinfo). Input: base, NUL, endpoint.
#include <string>

#include "fuzz_util.h"
#include "shared/api_client.h"

namespace {

using namespace wendrel;

// The authority of a URL as without_userinfo sees it.
std::string_view authority_of(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return {};
    const auto start = scheme_end + 3;
    const auto end = url.find_first_of("/?#", start);
    return url.substr(start, end == std::string_view::npos ? url.npos : end - start);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parts = fuzz::split_parts(data, size, 2);
    const std::string_view base = parts[0], endpoint = parts[1];

    const std::string url = shared::join_url(base, endpoint);
    // Base without trailing "/", one "/", endpoint without leading "/".
    const auto base_end = base.find_last_not_of('/');
    const std::string_view kept_base = base_end == std::string_view::npos ? "" : base.substr(0, base_end + 1);
    const auto endpoint_start = endpoint.find_first_not_of('/');
    const std::string_view kept_endpoint =
        endpoint_start == std::string_view::npos ? "" : endpoint.substr(endpoint_start);
    FUZZ_CHECK(url == std::string(kept_base) + "/" + std::string(kept_endpoint));

    for (std::string_view u : {base, std::string_view(url)}) {
        const std::string shown = shared::without_userinfo(u);
        FUZZ_CHECK(shown.size() <= u.size());
        FUZZ_CHECK(authority_of(shown).find('@') == std::string_view::npos);
        FUZZ_CHECK(shared::without_userinfo(shown) == shown);
        if (authority_of(u).find('@') == std::string_view::npos) FUZZ_CHECK(shown == u);
    }
    return 0;
}
