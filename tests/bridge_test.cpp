/*
 * Tests the command dispatcher from both ends: each test builds a Dispatcher, routes command names
 * to handlers with set, hands it shell::Invoke messages through dispatch, and catches whatever the
 * handler sends back on a ReplyChannel. Call ties a promise to that channel so a test can block on
 * the answer, and run builds, dispatches and waits in one step. Echo handlers write back the
 * arguments exactly as the dispatcher read them, so the rules for kinds, ranges, optional keys,
 * nested records, byte bodies and nesting depth all show up as a JSON array or as quoted error
 * text. The later tests register typed functions to see how results, failures and exceptions
 * become replies, and check that dispatch returns without waiting for slow handlers.
 */
#include <chrono>
#include <future>
#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "bridge/dispatcher.h"
#include "shared/json.h"

using namespace wendrel;
using namespace std::chrono_literals;

namespace {

// The two values the channel callback receives: whether the call succeeded, and the reply text.
struct Reply {
    bool ok;
    std::string text;
    // The defaulted comparison lets EXPECT_EQ compare the flag and the text together.
    bool operator==(const Reply&) const = default;
};

// Lets gtest print a mismatched Reply readably, as "ok …" or "error …".
std::ostream& operator<<(std::ostream& os, const Reply& r) { return os << (r.ok ? "ok " : "error ") << r.text; }

// One call as the shell would hand it over, with its answer caught.
struct Call {
    // Held through a shared_ptr so the channel callback can keep the promise alive on its own. A
    // promise can be set only once, so each Call carries exactly one answer.
    std::shared_ptr<std::promise<Reply>> answer = std::make_shared<std::promise<Reply>>();
    // Declared after answer, so answer already exists when this initializer runs.
    std::future<Reply> reply = answer->get_future();
    // Kept so a test can check answered after dispatch has declined the call.
    std::shared_ptr<shell::ReplyChannel> channel;

    // Builds the reply channel, wraps it in a Resolver and packs the command and body into an
    // Invoke for the window "main". Call it only once per Call, because a second answer would try
    // to set the same promise again.
    shell::Invoke make(std::string cmd, shell::InvokeBody body) {
        channel = std::make_shared<shell::ReplyChannel>([a = answer](bool ok, std::string text) {
            a->set_value({ok, std::move(text)});
        });
        return shell::Invoke{shell::InvokeMessage{std::move(cmd), std::move(body), {}, "main"},
                             shell::Resolver(channel), std::nullopt};
    }

    // Waits up to five seconds and records a failure if no answer has arrived. get moves the
    // answer out, so wait can be used only once.
    Reply wait() {
        EXPECT_EQ(reply.wait_for(5s), std::future_status::ready);
        return reply.get();
    }
};

// Parses literal JSON into the ordered value that a message body holds.
shell::InvokeBody body(std::string_view text) { return json::OrderedValue::parse(text); }

// Answers with the arguments it was given, as read.
bridge::Handler echo(std::string_view name) {
    // The name is captured as a string_view, so the text it points to must outlive the handler.
    return [name](std::vector<bridge::ArgValue> args) -> boost::asio::awaitable<bridge::Answer> {
        json::Writer w;
        w.begin_array().string(name);
        // Arguments come in the order the command's table lists them, and an absent optional comes
        // out as null. For example, handle_auth_error without statusCode echoes
        // ["handle_auth_error","t","d",null].
        for (const auto& a : args) bridge::write_arg(w, a);
        w.end_array();
        // The writer's text becomes the successful answer, and the reply carries it verbatim.
        co_return w.take();
    };
}

// The same reader fills all three record slots. It accepts only an object that has user_id and
// yields "config of <id>", so {"config":{"user_id":"u1"}} echoes "config of u1".
bridge::RecordReaders fake_readers() {
    auto reader = [](const json::Value& v) -> std::expected<std::any, std::string> {
        // Because this text names "struct UserConfig", a null user for save_user_to_database fails
        // with "expected struct UserConfig".
        if (!v.is_object()) return std::unexpected(json::invalid_type(json::describe(v), "struct UserConfig"));
        if (!v.contains("user_id")) return std::unexpected(json::missing_field("user_id"));
        return std::any(std::string("config of ") + v["user_id"].get<std::string>());
    };
    return {reader, reader, reader};
}

// Routes every name in kCommands, so no command is declined and every reply shows how its
// arguments were read.
bridge::Dispatcher echo_everything() {
    bridge::Dispatcher d(fake_readers());
    for (const auto& command : bridge::kCommands) d.set(command.name, echo(command.name));
    return d;
}

// Expects dispatch to accept the call, then blocks until the answer arrives.
Reply run(const bridge::Dispatcher& d, std::string cmd, shell::InvokeBody b) {
    Call call;
    EXPECT_TRUE(d.dispatch(call.make(std::move(cmd), std::move(b))));
    return call.wait();
}

}  // namespace

// Pins the names and order of the command table, and pins how many entries declare at least one
// argument.
TEST(CommandTable, HoldsTheCommandsInOrder) {
    const char* expected[] = {
        "get_user_config", "set_user_config", "get_categories", "create_category", "update_category",
        "delete_category", "record", "get_work_status", "get_record_history", "update_record", "delete_record",
        "start_google_login_via_api", "handle_google_callback_via_api", "fetch_user_profile",
        "get_and_save_user_profile", "get_login_status", "get_login_status_detailed", "get_access_token", "logout",
        "refresh_token", "auto_refresh_token", "check_token_expiry", "handle_token_refresh_failure",
        "refresh_jwt_with_google_token", "auto_refresh_jwt_if_needed", "get_user_profile", "set_oauth_config",
        "get_oauth_config", "validate_oauth_config", "check_api_config_availability", "get_config_details",
        "save_user_to_database", "get_user_from_database", "log_login_event", "sync_with_api_server",
        "check_api_server_connectivity", "verify_no_database_credentials", "handle_auth_error",
        "record_auth_failure", "reset_auth_failure_count", "check_security_lockout", "check_network_connectivity",
        "handle_network_error", "switch_to_offline_mode", "switch_to_online_mode", "restore_session"};
    ASSERT_EQ(std::size(expected), bridge::kCommands.size());
    int with_args = 0;
    for (std::size_t i = 0; i < bridge::kCommands.size(); ++i) {
        EXPECT_EQ(bridge::kCommands[i].name, expected[i]);
        // The bool adds 1 for each entry whose argument list is not empty.
        with_args += !bridge::kCommands[i].args.empty();
    }
    EXPECT_EQ(with_args, 21);
}

// Only exact registered names are routed. Case or whitespace variants, prefixes, the empty name
// and real command names that were never set all make dispatch return false.
TEST(Dispatcher, DeclinesNamesItDoesNotRouteWithoutAnswering) {
    bridge::Dispatcher partly;
    partly.set("record", echo("record"));
    for (const char* name : {"Record", "record ", " record", "recor", "sync_offline_data", "", "get_categories"}) {
        Call call;
        EXPECT_FALSE(partly.dispatch(call.make(name, body("{}")))) << name;
        // A declined call must leave its channel unanswered.
        EXPECT_FALSE(call.channel->answered.load()) << name;
    }
}

// An error reply is a JSON-quoted string naming the argument and the command; a success is the
// echo array. The cases show these rules: a required string refuses null, while an optional
// accepts null or absence; i64 refuses any float, even 12.0, and anything past its range, so -2^63
// passes and 2^63 fails; the integer 3 given for an optional double echoes as 3.0; extra keys are
// ignored; an array body counts as a missing key; commands that take no arguments ignore the body;
// and some commands append a fixed "app" that the body never supplies.
TEST(Dispatcher, ReadsArgumentsByTheirKinds) {
    const auto d = echo_everything();
    struct Case {
        const char* cmd;
        const char* args;
        Reply expected;
    } cases[] = {
        {"create_category", R"({"name":"n","categoryType":"duration","color":null,"sortOrder":1})",
         {false, "\"invalid args `color` for command `create_category`: invalid type: null, expected a string\""}},
        {"create_category", R"({"name":"n","categoryType":"one_shot","color":"#fff","sortOrder":1,"unit":null})",
         {true, R"(["create_category","n","one_shot","#fff",1,null])"}},
        {"record", R"({"memo":"x"})",
         {false, "\"invalid args `action` for command `record`: command record missing required key action\""}},
        {"delete_record", R"({"id":"12"})",
         {false, R"("invalid args `id` for command `delete_record`: invalid type: string \"12\", expected i64")"}},
        {"delete_record", R"({"id":12.5})",
         {false, "\"invalid args `id` for command `delete_record`: invalid type: floating point `12.5`, expected i64\""}},
        {"delete_record", R"({"id":12.0})",
         {false, "\"invalid args `id` for command `delete_record`: invalid type: floating point `12.0`, expected i64\""}},
        {"delete_record", R"({"id":12})", {true, R"(["delete_record",12])"}},
        {"delete_record", R"({"id":-9223372036854775808})", {true, R"(["delete_record",-9223372036854775808])"}},
        {"delete_record", R"({"id":9223372036854775808})",
         {false, "\"invalid args `id` for command `delete_record`: invalid value: integer `9223372036854775808`, "
                 "expected i64\""}},
        {"get_record_history", R"({"year":2147483648,"month":1})",
         {false, "\"invalid args `year` for command `get_record_history`: invalid value: integer `2147483648`, "
                 "expected i32\""}},
        {"get_record_history", R"({"year":2024,"month":true})",
         {false, "\"invalid args `month` for command `get_record_history`: invalid type: boolean `true`, "
                 "expected i32\""}},
        {"handle_auth_error", R"({"errorType":"t","errorDetails":"d","statusCode":70000})",
         {false, "\"invalid args `statusCode` for command `handle_auth_error`: invalid value: integer `70000`, "
                 "expected u16\""}},
        {"handle_auth_error", R"({"errorType":"t","errorDetails":"d","statusCode":-1})",
         {false, "\"invalid args `statusCode` for command `handle_auth_error`: invalid value: integer `-1`, "
                 "expected u16\""}},
        {"handle_auth_error", R"({"errorType":"t","errorDetails":"d"})", {true, R"(["handle_auth_error","t","d",null])"}},
        {"handle_auth_error", R"({"errorType":"t","errorDetails":"d","statusCode":null})",
         {true, R"(["handle_auth_error","t","d",null])"}},
        {"handle_auth_error", R"({"errorType":"t","errorDetails":"d","statusCode":401})",
         {true, R"(["handle_auth_error","t","d",401])"}},
        {"record", R"({"action":"in","categoryId":3,"value":3})", {true, R"(["record","in",3,null,null,3.0])"}},
        {"record", R"({"action":"log","categoryId":3,"memo":null,"slackUserId":"U1","value":2.5})",
         {true, R"(["record","log",3,null,"U1",2.5])"}},
        {"record", R"({"action":"in","categoryId":1,"accessToken":"t","apiBaseUrl":"u"})",
         {true, R"(["record","in",1,null,null,null])"}},
        {"record", R"({"action":"in","categoryId":"x","value":"y"})",
         {false, R"("invalid args `categoryId` for command `record`: invalid type: string \"x\", expected i64")"}},
        {"record", R"(["in",1])",
         {false, "\"invalid args `action` for command `record`: command record missing required key action\""}},
        {"update_record", R"({"id":1,"categoryId":null,"action":"in","datetime":"d","memo":"m"})",
         {true, R"(["update_record",1,null,"in","d","m",null])"}},
        {"update_record", R"({"id":1,"action":"in","datetime":"d","memo":null})",
         {false, "\"invalid args `memo` for command `update_record`: invalid type: null, expected a string\""}},
        {"get_categories", R"([1,2])", {true, R"(["get_categories"])"}},
        {"get_categories", R"("text")", {true, R"(["get_categories"])"}},
        {"start_google_login_via_api", R"(null)", {true, R"(["start_google_login_via_api","app"])"}},
        {"handle_google_callback_via_api", R"({"code":"c","state":"s"})",
         {true, R"(["handle_google_callback_via_api","c","s","app"])"}},
        {"set_user_config", R"({"config":{"user_id":"u1"}})", {true, R"(["set_user_config","config of u1"])"}},
        {"set_user_config", R"({"config":{}})",
         {false, "\"invalid args `config` for command `set_user_config`: missing field `user_id`\""}},
        {"set_user_config", R"({})",
         {false, "\"invalid args `config` for command `set_user_config`: command set_user_config missing required "
                 "key config\""}},
        {"save_user_to_database", R"({"user":null})",
         {false, "\"invalid args `user` for command `save_user_to_database`: invalid type: null, expected struct "
                 "UserConfig\""}},
    };
    // Prints the command and arguments with any failing case.
    for (const auto& c : cases) EXPECT_EQ(run(d, c.cmd, body(c.args)), c.expected) << c.cmd << " " << c.args;
}

// Whoever built the message, the reader refuses what the window refuses:
// values nested past 128 levels, before anything is copied.
TEST(Dispatcher, ArgumentsNestedDeeperThanTheWindowAllowsAreRefusedUnread) {
    // The replies show that dispatch stops reading at the window's depth limit, not at some later
    // check.
    const auto d = echo_everything();
    // {"config":{"user_id":"u","x":[[...]]}}: two object levels, then the arrays.
    const auto nested = [](std::size_t arrays) {
        // nested(n) yields n arrays in total, because v already starts as one. With the two
        // enclosing objects, nested(126) reaches 128 levels and is accepted, while nested(127)
        // reaches 129 and is refused.
        json::OrderedValue v = json::OrderedValue::array();
        for (std::size_t i = 1; i < arrays; ++i) {
            json::OrderedValue outer = json::OrderedValue::array();
            // Each level is moved into its parent, so building even a million levels is a loop and
            // not recursion.
            outer.push_back(std::move(v));
            v = std::move(outer);
        }
        json::OrderedValue config = json::OrderedValue::object();
        config["user_id"] = "u";
        config["x"] = std::move(v);
        json::OrderedValue args = json::OrderedValue::object();
        args["config"] = std::move(config);
        return shell::InvokeBody(std::move(args));
    };
    EXPECT_EQ(run(d, "set_user_config", nested(126)), (Reply{true, R"(["set_user_config","config of u"])"}));
    const Reply refused{false, "\"malformed command arguments\""};
    EXPECT_EQ(run(d, "set_user_config", nested(127)), refused);
    // Deep enough to overflow a worker's stack if reading recursed into it.
    EXPECT_EQ(run(d, "set_user_config", nested(1'000'000)), refused);
}

TEST(Dispatcher, RawBytesBodies) {
    const auto d = echo_everything();
    // A bytes body carries no keys at all.
    auto bytes = [] { return shell::InvokeBody(shell::RawBytes{1, 2, 3}); };
    // The failure names the command's first required key.
    EXPECT_EQ(run(d, "record", bytes()),
              (Reply{false, "\"invalid args `action` for command `record`: command record expected a value for key "
                            "action but the IPC call used a bytes payload\""}));
    EXPECT_EQ(run(d, "handle_auth_error", bytes()).text,
              "\"invalid args `errorType` for command `handle_auth_error`: command handle_auth_error expected a "
              "value for key errorType but the IPC call used a bytes payload\"");
    // Commands that read nothing from the body never look at it.
    EXPECT_EQ(run(d, "get_categories", bytes()), (Reply{true, R"(["get_categories"])"}));
    EXPECT_EQ(run(d, "start_google_login_via_api", bytes()), (Reply{true, R"(["start_google_login_via_api","app"])"}));
}

namespace {

// A void success answers with null.
boost::asio::awaitable<std::expected<void, std::string>> nothing_body() { co_return std::expected<void, std::string>{}; }

// An empty optional also answers with null.
boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> maybe_token() {
    co_return std::optional<std::string>{};
}

// typed adapts this function to the parameter order of record: action, categoryId, memo,
// slackUserId, value. With value 1 and no slack id, the answer is "in/7/メモ/-/1.0".
boost::asio::awaitable<std::expected<std::string, std::string>> typed_record(std::string action, std::int64_t id,
                                                                            std::optional<std::string> memo,
                                                                            std::optional<std::string> slack,
                                                                            std::optional<double> value) {
    co_return action + "/" + std::to_string(id) + "/" + memo.value_or("-") + "/" + slack.value_or("-") + "/" +
        (value ? json::format_number(*value) : "-");
}

// The error string becomes the error reply, JSON-quoted, which is why the quote inside errorType
// comes back escaped.
boost::asio::awaitable<std::expected<bool, std::string>> failing(std::string reason) {
    co_return std::unexpected("保存に失敗しました: " + reason);
}

}  // namespace

TEST(Dispatcher, AnswersWithTheBodysResultOrFailureText) {
    bridge::Dispatcher d;
    // typed wraps each function in a handler that reads the arguments for that command and turns
    // the returned expected into an ok or error reply.
    d.set("logout", bridge::typed(nothing_body));
    d.set("get_access_token", bridge::typed(maybe_token));
    d.set("record", bridge::typed(typed_record));
    d.set("record_auth_failure", bridge::typed(failing));
    // It throws before its first suspension. The co_return that is never reached keeps the lambda
    // a coroutine.
    d.set("get_work_status", [](std::vector<bridge::ArgValue>) -> boost::asio::awaitable<bridge::Answer> {
        throw std::runtime_error("boom");
        co_return std::string("never");
    });

    EXPECT_EQ(run(d, "logout", body("{}")), (Reply{true, "null"}));
    EXPECT_EQ(run(d, "get_access_token", body("{}")), (Reply{true, "null"}));
    EXPECT_EQ(run(d, "record", body(R"({"action":"in","categoryId":7,"memo":"メモ","value":1})")),
              (Reply{true, "\"in/7/メモ/-/1.0\""}));
    EXPECT_EQ(run(d, "record_auth_failure", body(R"({"errorType":"x\"y"})")),
              (Reply{false, R"("保存に失敗しました: x\"y")"}));
    // An escaping exception turns into an error reply of the form "internal error: " plus what().
    EXPECT_EQ(run(d, "get_work_status", body("{}")), (Reply{false, "\"internal error: boom\""}));
    // The process and the dispatcher go on after a body threw.
    EXPECT_EQ(run(d, "logout", body("{}")), (Reply{true, "null"}));
}

TEST(Dispatcher, SlowCommandsAnswerIndependentlyAndDispatchNeverWaits) {
    // Two gates, indexed by the id argument, keep each handler blocked until the test opens it.
    // The handler captures shared_futures, so both calls can wait on them.
    auto gates = std::make_shared<std::array<std::promise<void>, 2>>();
    std::array<std::shared_future<void>, 2> open{(*gates)[0].get_future().share(), (*gates)[1].get_future().share()};
    bridge::Dispatcher d;
    d.set("delete_record", [open](std::vector<bridge::ArgValue> args) -> boost::asio::awaitable<bridge::Answer> {
        // args[0] is the i64 id read from the body, so it is 0 or 1 here.
        auto id = std::get<std::int64_t>(args[0]);
        open[static_cast<std::size_t>(id)].wait();  // holds this worker only
        co_return std::to_string(id);
    });

    Call first, second;
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(d.dispatch(first.make("delete_record", body(R"({"id":0})"))));
    ASSERT_TRUE(d.dispatch(second.make("delete_record", body(R"({"id":1})"))));
    // Both dispatches return within a second although neither handler can finish yet.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);

    (*gates)[1].set_value();
    // Opening gate 1 completes the second call alone; the 50 ms timeout then shows the first call
    // is still held.
    EXPECT_EQ(second.wait(), (Reply{true, "1"}));
    EXPECT_EQ(first.reply.wait_for(50ms), std::future_status::timeout);
    (*gates)[0].set_value();
    EXPECT_EQ(first.wait(), (Reply{true, "0"}));
}
