// The user's browser in tests of the sign-in: opens the address the app asked
// to open (the consent page), presses 許可 or キャンセル, and follows the
// redirect to the app's loopback callback. Synchronous, libcurl underneath,
// callable from any thread; never leaves 127.0.0.1.
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "support/https_fake.h"

namespace wendrel::testing {

struct BrowserOptions {
    std::string ca_file;  // trust for https; empty means the test CA (test_pki().ca_file)
    std::chrono::milliseconds timeout{10'000};  // per request
};

struct HttpResult {
    long status = 0;
    std::string content_type;
    Headers headers;       // of the reply, in order
    std::string body;
    std::string location;  // a redirect's target made absolute; empty otherwise
};

// One GET to 127.0.0.1, redirects not followed. Fails with a text when no
// reply came (refused, timed out, TLS) or the host is not 127.0.0.1.
std::expected<HttpResult, std::string> http_get(const std::string& url, const BrowserOptions& options = {});

// One request as the app sends its calls to the services: Content-Type
// application/json, "Authorization: Bearer <bearer>" when one is given, and
// `body` when not empty. Otherwise as http_get.
std::expected<HttpResult, std::string> json_request(const std::string& method, const std::string& url,
                                                    const std::string& body, const std::string& bearer = "",
                                                    const BrowserOptions& options = {});

// One POST of a form (application/x-www-form-urlencoded) `body`, as the app
// sends a refresh grant to Google's token endpoint. Otherwise as http_get.
std::expected<HttpResult, std::string> form_post(const std::string& url, const std::string& body,
                                                 const BrowserOptions& options = {});

enum class Consent { Approve, Deny };

struct BrowserVisit {
    std::string callback_url;  // where the consent screen sent the browser
    HttpResult callback;       // what the listener there answered
};

// Opens `auth_url`, "clicks" the link of `choice` on the page, and GETs the
// address its 302 names. Fails with a text at the first step that goes wrong.
std::expected<BrowserVisit, std::string> visit_consent(const std::string& auth_url, Consent choice,
                                                       const BrowserOptions& options = {});

}  // namespace wendrel::testing
