// What the stand-in keeps between runs, and its file (DIR/state.json, 0600):
// the key that signs service tokens, the accounts that sign in, the user
// records the app saves, the refresh tokens handed out, and each user's
// categories and records with the next ids.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "jst.h"

namespace wendrel::standin {

struct User {
    std::string id;
    std::string email;
    std::string name;
    std::string picture;
};

struct Category {
    std::int64_t id = 0;
    std::string user_id;
    std::string name;
    std::optional<std::string> color;
    std::int64_t sort_order = 0;
    std::string type;  // "duration" or "one_shot"
    std::optional<std::string> unit;
    std::string created_at;
    std::string updated_at;
};

struct Record {
    std::int64_t id = 0;
    std::string user_id;
    std::string user_name;
    std::string action;
    std::optional<std::int64_t> category_id;
    std::string memo;
    std::optional<double> value;
    std::optional<std::string> slack_user_id;
    std::string datetime;  // as sent or stamped; `at` is read from it
    Instant at;
    std::string created_at;
    std::string updated_at;
};

struct State {
    std::string signing_key;  // raw bytes
    std::map<std::string, User> users;                        // by id
    std::map<std::string, nlohmann::json> user_records;       // by id, as the app sent them
    std::map<std::string, std::string> refresh_tokens;        // token → user id
    std::vector<Category> categories;
    std::vector<Record> records;
    std::int64_t next_category_id = 1;
    std::int64_t next_record_id = 1;
};

// A category as the file keeps it and the record service answers it.
nlohmann::ordered_json category_json(const Category& category);

std::string to_json_text(const State& state);
// The error says what is wrong, never with the file's text in it.
std::expected<State, std::string> from_json_text(const std::string& text);

class StateFile {
public:
    explicit StateFile(std::filesystem::path dir) : path_(std::move(dir) / "state.json") {}

    // The saved state; nullopt when there is none yet. A file that does not
    // read as a state is renamed to "state.json.broken-<UTC time>" with one
    // line on stderr, and nullopt returned. An error only when the file
    // cannot be opened or moved aside.
    std::expected<std::optional<State>, std::string> load() const;
    std::expected<void, std::string> save(const State& state) const;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace wendrel::standin
