// Where the app's loopback listener will stand, for tests of the fakes
// themselves: plain HTTP on 127.0.0.1, GET /callback answered 200 with a
// small HTML page, and the raw query of each callback kept.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace wendrel::testing {

class CallbackListener {
public:
    CallbackListener();
    ~CallbackListener();
    CallbackListener(const CallbackListener&) = delete;
    CallbackListener& operator=(const CallbackListener&) = delete;

    int port() const;
    std::string redirect_uri() const;  // "http://127.0.0.1:<port>/callback"
    std::vector<std::string> queries() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace wendrel::testing
