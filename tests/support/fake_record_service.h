// The record service on the loopback HTTPS fake: the nine routes under
// "/prod/" answer as the service would (built from what was sent), a reply
// can be scripted per route, one token can be made the only one accepted,
// and every request is recorded with its raw body.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/https_fake.h"

namespace wendrel::testing {

enum class RecordRoute {
    CreateRecord,    // POST   desktop/record
    UpdateRecord,    // PUT    desktop/record/{id}
    DeleteRecord,    // DELETE desktop/record/{id}
    WorkStatus,      // GET    desktop/record/status
    History,         // GET    desktop/record/history?year=Y&month=M
    ListCategories,  // GET    desktop/categories
    CreateCategory,  // POST   desktop/categories
    UpdateCategory,  // PUT    desktop/categories/{id}
    DeleteCategory,  // DELETE desktop/categories/{id}
};

class FakeRecordService {
public:
    FakeRecordService();
    ~FakeRecordService();
    FakeRecordService(const FakeRecordService&) = delete;
    FakeRecordService& operator=(const FakeRecordService&) = delete;

    // "https://127.0.0.1:<port>/prod": what RECORD_API_URL holds in tests.
    std::string base_url() const;

    // From now on `route` answers `reply` (for every id on the id routes).
    void script(RecordRoute route, FakeReply reply);
    // Only "Bearer <token>" is accepted, others get 401; nullopt accepts any.
    void accept_only(std::optional<std::string> token);
    // The service's own answers again, any token, no requests kept.
    void reset();

    // The fake matches exact paths, so the id routes answer for the ids
    // -5 to 100 and the 64-bit extremes; others must be added here first.
    void serve_id(std::int64_t id);

    std::vector<FakeRequest> requests() const;
    std::size_t request_count() const;

private:
    struct State;
    std::shared_ptr<State> state_;
    HttpsFake http_;
};

}  // namespace wendrel::testing
