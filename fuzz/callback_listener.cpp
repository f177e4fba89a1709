// The sign-in listener's reading of what a browser (or anything else on this
// machine) sends: the request head with the listener's limits, the routes,
// the callback's query and the state check. Input: the raw request bytes.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include <chrono>
#include <string>
#include <string_view>

#include "features/oauth/server.h"
#include "fuzz_util.h"
#include "shared/text.h"

namespace http = boost::beast::http;
using namespace wendrel::features::oauth;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    http::request_parser<http::empty_body> parser;
    limit_request_parser(parser);
    parser.eager(true);
    boost::system::error_code ec;
    parser.put(boost::asio::buffer(data, size), ec);
    if (ec || !parser.is_done()) return 0;  // not a request the listener answers

    const auto now = wendrel::time::TimePoint(std::chrono::seconds(1'700'000'000));
    auto [state, receiver] = make_route_state([now] { return now; });
    state.validator->register_state("state-1");
    const Request& request = parser.get();
    const Response res = answer_request(request, state);

    const std::string_view target = request.target();
    const std::string_view path = target.substr(0, target.find('?'));
    switch (res.result_int()) {
        case 200:
            FUZZ_CHECK(request.method() == http::verb::get);
            if (path == "/callback") {
                // Nothing of the request is ever written into the page.
                FUZZ_CHECK(res.body() == callback_success_page() || res.body() == callback_error_page());
            } else {
                FUZZ_CHECK(path == "/");
            }
            break;
        case 400:
            FUZZ_CHECK(path == "/callback");
            FUZZ_CHECK(res.body().starts_with("Failed to deserialize query string: duplicate field `"));
            break;
        case 404:
            FUZZ_CHECK(path != "/" && path != "/callback");
            FUZZ_CHECK(res.body().empty());
            break;
        case 405:
            FUZZ_CHECK(request.method() != http::verb::get);
            break;
        default: FUZZ_CHECK(false);
    }
    // The query reader alone, on the raw text after "?" whatever the path.
    if (const auto q = target.find('?'); q != std::string_view::npos) {
        if (auto query = parse_callback_query(target.substr(q + 1))) {
            for (auto* member : {&query->code, &query->state, &query->error, &query->error_description}) {
                if (*member) FUZZ_CHECK(wendrel::text::is_valid_utf8(**member));
            }
        }
    }
    return 0;
}
