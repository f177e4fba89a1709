// For tests whose code talks HTTPS: reach only the loopback fakes, and run
// a task on the shared runtime to its end.
#pragma once

#include <cstdlib>
#include <exception>
#include <future>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include "shared/http_engine.h"
#include "shared/runtime.h"
#include "support/test_pki.h"

namespace wendrel::testing {

#ifdef WENDREL_TEST_HOOKS
// No proxy from the surroundings, and the test CA as the only trust. Needs
// the test seams: a release build trusts the system roots alone.
inline void use_loopback_https() {
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
        ::unsetenv(name);
    wendrel::shared::set_test_trust(test_pki().ca_pem);
}
#endif

// Runs a task on the shared runtime and waits for its result.
template <class T>
T run_task(boost::asio::awaitable<T> task) {
    auto done = std::make_shared<std::promise<T>>();
    auto result = done->get_future();
    boost::asio::co_spawn(wendrel::shared::runtime(), std::move(task), [done](std::exception_ptr e, auto... value) {
        if (e) done->set_exception(e);
        else if constexpr (sizeof...(value) == 0) done->set_value();
        else done->set_value(std::move(value)...);
    });
    return result.get();
}

}  // namespace wendrel::testing
