#include "support/fake_browser.h"

#include "support/test_pki.h"

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace wendrel::testing {
namespace {

// Deleter so a CURLU handle is released on every return path.
struct CurlUrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, CurlUrlFree>;

// libcurl allocates the text, so it is copied and then freed with curl_free; a part the URL lacks,
// such as a host, yields nullopt.
std::optional<std::string> url_part(CURLU* u, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(u, part, &text, 0) != CURLUE_OK) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
}

// `ref` read against `base`, as a browser resolves a link or a Location.
std::optional<std::string> resolve(const std::string& base, const std::string& ref) {
    UrlHandle u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
        curl_url_set(u.get(), CURLUPART_URL, ref.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    return url_part(u.get(), CURLUPART_URL);
}

// Tests reach the loopback fakes and nothing else, wherever a page points.
bool loopback_web_address(const std::string& url) {
    UrlHandle u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
    const auto scheme = url_part(u.get(), CURLUPART_SCHEME);
    const auto host = url_part(u.get(), CURLUPART_HOST);
    // Exact host match: "localhost", "[::1]" and other schemes such as ftp are all refused.
    return scheme && (*scheme == "http" || *scheme == "https") && host && *host == "127.0.0.1";
}

std::string html_unescape(std::string_view text) {
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}};
    std::string out;
    // Only these five entities are replaced; "a&amp;b" becomes "a&b", while "&#x27;" stays as
    // written.
    for (std::size_t i = 0; i < text.size();) {
        bool replaced = false;
        for (const auto& [entity, c] : kEntities) {
            if (text.substr(i).starts_with(entity)) {
                out.push_back(c);
                i += entity.size();
                replaced = true;
                break;
            }
        }
        if (!replaced) out.push_back(text[i++]);
    }
    return out;
}

// The href of the <a> whose whole text is `label`.
std::optional<std::string> link_labelled(std::string_view page, std::string_view label) {
    // The label must be the whole link text with nothing around it; the first such link on the
    // page wins.
    const std::string close = ">" + std::string(label) + "</a>";
    const auto end = page.find(close);
    if (end == std::string_view::npos) return std::nullopt;
    // Searches backwards from the label for the nearest "<a ", so the tag is the one that closes
    // with this label.
    const auto open = page.rfind("<a ", end);
    if (open == std::string_view::npos) return std::nullopt;
    const std::string_view tag = page.substr(open, end - open);
    const auto href = tag.find("href=\"");
    if (href == std::string_view::npos) return std::nullopt;
    // Skips the six characters of href=" ; only a double-quoted href is found.
    const auto value = href + 6;
    const auto quote = tag.find('"', value);
    if (quote == std::string_view::npos) return std::nullopt;
    return html_unescape(tag.substr(value, quote - value));
}

// Error texts name the address without its query (codes and states).
std::string without_query(const std::string& url) { return url.substr(0, url.find('?')); }

// Returning the full byte count tells libcurl every byte was taken; any other count would abort
// the transfer.
std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// Called once per header line, the status line and the final blank line included; the blank line
// has no colon and is skipped.
std::size_t collect_header(char* data, std::size_t size, std::size_t count, void* out) {
    auto& headers = *static_cast<Headers*>(out);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    const auto colon = line.find(':');
    if (line.starts_with("HTTP/")) {
        headers.clear();  // a new reply (after 100 Continue, say)
    } else if (colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        // The name is kept as sent; the value loses leading blanks and its line ending only.
        headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return size * count;
}

}  // namespace

namespace {

std::expected<HttpResult, std::string> perform(const std::string& method, const std::string& url,
                                               const std::vector<std::string>& header_lines, const std::string& body,
                                               const BrowserOptions& options) {
    // Checked before any handle exists, so no connection is ever opened elsewhere.
    if (!loopback_web_address(url)) return std::unexpected("not an http(s) address on 127.0.0.1: " + without_query(url));
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return std::unexpected("curl_easy_init failed");
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
    // Each append returns the grown list, which the unique_ptr takes over so it is freed on every
    // exit.
    for (const auto& line : header_lines) headers.reset(curl_slist_append(headers.release(), line.c_str()));
    // An empty ca_file falls back to the test CA.
    const std::string ca = options.ca_file.empty() ? test_pki().ca_file : options.ca_file;
    HttpResult result;
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // GET is libcurl's default, so only other methods need a custom request line.
    if (method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    // libcurl does not copy POSTFIELDS; body is a caller-owned reference that outlives
    // curl_easy_perform.
    if (!body.empty()) curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
    // "*" bypasses any proxy from the environment for every host.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // time-outs without signals: any thread may call
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &result.body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, collect_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &result.headers);
    // Only transport failures end up here; a 4xx or 5xx reply still comes back as a result.
    if (const CURLcode rc = curl_easy_perform(h); rc != CURLE_OK)
        return std::unexpected(method + " " + without_query(url) + ": " + curl_easy_strerror(rc));
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.status);
    if (char* type = nullptr; curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type)
        result.content_type = type;
    // libcurl reports the absolute target of a redirect even though it is not following it; this
    // fills location.
    if (char* target = nullptr; curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target)
        result.location = target;
    return result;
}

}  // namespace

std::expected<HttpResult, std::string> http_get(const std::string& url, const BrowserOptions& options) {
    return perform("GET", url, {}, {}, options);
}

std::expected<HttpResult, std::string> json_request(const std::string& method, const std::string& url,
                                                    const std::string& body, const std::string& bearer,
                                                    const BrowserOptions& options) {
    // Sent even when body is empty.
    std::vector<std::string> lines = {"Content-Type: application/json"};
    if (!bearer.empty()) lines.push_back("Authorization: Bearer " + bearer);
    return perform(method, url, lines, body, options);
}

std::expected<HttpResult, std::string> form_post(const std::string& url, const std::string& body,
                                                 const BrowserOptions& options) {
    return perform("POST", url, {"Content-Type: application/x-www-form-urlencoded"}, body, options);
}

std::expected<BrowserVisit, std::string> visit_consent(const std::string& auth_url, Consent choice,
                                                       const BrowserOptions& options) {
    auto page = http_get(auth_url, options);
    if (!page) return std::unexpected("consent page: " + page.error());
    // The page must be HTML with status 200; otherwise the error text names the status and type
    // found.
    if (page->status != 200 || !page->content_type.starts_with("text/html"))
        return std::unexpected("consent page: status " + std::to_string(page->status) + ", type " +
                               page->content_type);

    const std::string_view label = choice == Consent::Approve ? "許可" : "キャンセル";
    const auto href = link_labelled(page->body, label);
    if (!href) return std::unexpected("consent page: no link labelled " + std::string(label));
    // The href may be relative to the consent page, so it is resolved against auth_url.
    const auto button = resolve(auth_url, *href);
    if (!button) return std::unexpected("consent page: cannot resolve " + *href);

    auto pressed = http_get(*button, options);
    if (!pressed) return std::unexpected(std::string(label) + ": " + pressed.error());
    // Pressing a button must give a 302 with a Location; otherwise the error says which of the two
    // was missing.
    if (pressed->status != 302 || pressed->location.empty())
        return std::unexpected(std::string(label) + ": status " + std::to_string(pressed->status) +
                               (pressed->location.empty() ? ", no Location" : ""));

    BrowserVisit visit;
    visit.callback_url = pressed->location;
    // The callback's own status is not checked; whatever the listener answered goes back to the
    // test.
    auto callback = http_get(visit.callback_url, options);
    if (!callback) return std::unexpected("callback: " + callback.error());
    visit.callback = std::move(*callback);
    return visit;
}

}  // namespace wendrel::testing
