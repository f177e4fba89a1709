// Addresses: the service URL join (join_url), the log form of a URL that may
// carry a login (without_userinfo), and the page's navigation rules
// (is_app_page, decide_navigation, opener_allows). Input: base, NUL, endpoint.
#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

#include "fuzz_util.h"
#include "shared/api_client.h"
#include "shell/page_policy.h"

namespace {

using namespace wendrel;

using Url = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// The URL as libcurl's easy interface reads it, or nullptr.
Url curl_reading(const std::string& text) {
    Url handle(curl_url(), &curl_url_cleanup);
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, text.c_str(),
                                CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return Url(nullptr, &curl_url_cleanup);
    return handle;
}

std::optional<std::string> part(const Url& url, CURLUPart which) {
    char* value = nullptr;
    if (curl_url_get(url.get(), which, &value, 0) != CURLUE_OK) return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
}

Url rewritten(const Url& url) {
    const auto text = part(url, CURLUPART_URL);
    return text ? curl_reading(*text) : Url(nullptr, &curl_url_cleanup);
}

bool has_login(const Url& url) {
    return part(url, CURLUPART_USER) || part(url, CURLUPART_PASSWORD) || part(url, CURLUPART_OPTIONS);
}

// A text libcurl cannot read never connects; its logged form goes through a
// looser rule and must still show no login, to libcurl or by its own "@".
void check_fallback(const std::string& shown) {
    if (const Url after = curl_reading(shown)) FUZZ_CHECK(!has_login(after));
    const auto colon = shown.find(':');
    if (colon != std::string::npos) FUZZ_CHECK(shown.find('@', colon) == std::string::npos);
}

void check_log_form(const std::string& url) {
    const std::string shown = shared::without_userinfo(url);
    const Url before = curl_reading(url);
    if (!before) {
        check_fallback(shown);
        return;
    }
    const Url after = curl_reading(shown);
    FUZZ_CHECK(after != nullptr);
    // No login that libcurl would send is left in the logged form, a URL
    // without one logs as written, and one with a login still shows where
    // the connection goes.
    FUZZ_CHECK(!has_login(after));
    FUZZ_CHECK(shared::without_userinfo(shown) == shown);
    if (!has_login(before)) {
        FUZZ_CHECK(shown == url);
        return;
    }
    // The logged form is libcurl's writing of the URL, so it is compared with
    // the same writing of the original: writing normalises ("%39" as a host
    // reads back as 0.0.0.9; "/p?" loses its "?").
    const Url same = rewritten(before);
    FUZZ_CHECK(same != nullptr);
    for (CURLUPart p : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT, CURLUPART_PATH, CURLUPART_QUERY})
        FUZZ_CHECK(part(same, p) == part(after, p));
}

void check_navigation(std::string_view uri) {
    const shell::Navigation n = shell::decide_navigation(uri);
    FUZZ_CHECK((n == shell::Navigation::Allow) == shell::is_app_page(uri));
    if (n == shell::Navigation::OpenExternally) FUZZ_CHECK(shell::opener_allows(uri));
    if (shell::opener_allows(uri)) {
        // Only web addresses go to the system, and none with a blank or control character.
        const std::string_view scheme = uri.substr(0, uri.find(':'));
        FUZZ_CHECK(scheme.size() == 4 || scheme.size() == 5);
        for (unsigned char c : uri) FUZZ_CHECK(c > 0x20 && c != 0x7f);
    }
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

    // libcurl's parser stops at a NUL; the base itself never holds one.
    check_log_form(std::string(base));
    check_log_form(url.substr(0, url.find('\0')));
    check_navigation(base);
    return 0;
}
