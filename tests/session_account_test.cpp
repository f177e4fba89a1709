// The account side of the session: how the sign-in stands, the profile, and
// logout, against the fake authentication service and the fake Google over
// loopback TLS with a frozen clock and a temp store. What is answered, what
// is sent and stored, which lines are printed, and that no credential ends
// up on standard output, standard error or in the log.
#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/oauth/session.h"
#include "session_fixture.h"
#include "support/log_capture.h"

namespace {

using namespace std::chrono_literals;
using namespace wendrel::features::oauth;
namespace support = wendrel::testing;
namespace json = wendrel::json;
namespace time_ = wendrel::time;
using support::answer;
using support::auth_service;
using support::AuthRoute;
using support::FakeReply;
using support::FakeRequest;
using support::google;
using support::GooglePerson;
using support::GoogleRoute;
using support::LogCapture;
using support::rejection;
using support::Reply;
using support::StdoutCapture;
using wendrel::shared::SecureStorage;
using wendrel::shared::StoredTokens;
using wendrel::shared::UserProfile;

using Millis = std::chrono::milliseconds;

// RFC 3339 in UTC, written here independently of the code under test: whole
// seconds plain, a fraction as milliseconds (the tests use no finer ones).
std::string utc_text(time_::TimePoint t, std::string_view zone) {
    // Flooring keeps the remainder non-negative, so an instant 1500 ms before a whole second
    // becomes two seconds back plus 500 ms, and is written with ".500".
    const auto secs = std::chrono::floor<std::chrono::seconds>(t);
    const auto ms = std::chrono::duration_cast<Millis>(t - secs).count();
    // Going through time_t and gmtime_r gives UTC calendar fields whatever the machine's local
    // zone is.
    const std::time_t tt = std::chrono::system_clock::to_time_t(std::chrono::sys_seconds{secs});
    std::tm tm{};
    gmtime_r(&tt, &tm);
    // Nineteen characters are written for a four-digit year, so 32 bytes leaves room to spare.
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out = buf;
    // A whole-second instant gets no ".000", so an expiry of now plus 3600 s ends in plain seconds
    // before the zone.
    if (ms != 0) {
        char frac[24];
        // %03lld pads to three digits: 5 ms is written ".005" and 500 ms is written ".500".
        std::snprintf(frac, sizeof frac, ".%03lld", static_cast<long long>(ms));
        out += frac;
    }
    return out + std::string(zone);
}
// Answers of the status commands spell UTC with "Z", and the request bodies sent to the
// authentication service spell it "+00:00", so both spellings are needed.
std::string z_text(time_::TimePoint t) { return utc_text(t, "Z"); }
std::string offset_text(time_::TimePoint t) { return utc_text(t, "+00:00"); }

// The search resumes after the inserted text, so a replacement that contains the pattern (an error
// text holding "{}") is not scanned again and cannot loop.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// A request body as JSON text with its keys in the order they were sent.
std::string body_of(const FakeRequest& r) { return json::OrderedValue::parse(r.body).dump(); }

// Each request becomes "METHOD path" in arrival order, without the query, so one vector comparison
// checks both which routes were hit and their sequence.
std::vector<std::string> paths_of(const std::vector<FakeRequest>& requests) {
    std::vector<std::string> out;
    for (const auto& r : requests) out.push_back(r.method + " " + r.path);
    return out;
}

// Matches whole lines only: a line with any extra prefix or suffix does not count, which keeps the
// negative checks below from passing by accident.
bool has_line(const std::string& text, std::string_view line) {
    for (const auto& l : support::split_lines(text))
        if (l == line) return true;
    return false;
}

// Resetting the fake Google's person on both construction and destruction means a case that sets a
// sparse person cannot leak into the next test; the default person is the one kProfileJson
// describes.
class AccountTest : public support::SessionTest {
protected:
    AccountTest() { google().set_person({}); }
    ~AccountTest() override { google().set_person({}); }

    // A Google token set expiring `left` from now (sub-second offsets allowed).
    StoredTokens seed_google_in(Millis left, std::string refresh = "1//refresh-1") const {
        // The access token comes from the fake Google, so its People API and the service's verify
        // step accept it, and with the frozen clock the expiry sits exactly `left` ahead.
        StoredTokens tokens{google().issue_access_token(), std::move(refresh), now() + left, "Bearer",
                            "openid email profile"};
        // The set goes through the real storage under kGoogleTokens; EXPECT rather than ASSERT is
        // used because the helper must still return a value.
        auto store = SecureStorage::create();
        EXPECT_TRUE(store.save_tokens(kGoogleTokens, tokens).has_value());
        return tokens;
    }

    // Any JSON value under a key, bypassing the typed setters; nullopt removes it.
    static void put_raw(const std::string& key, std::optional<json::Value> value) {
        // The whole store map is read, one key is changed and the map is written back, so values
        // the typed setters would refuse (a non-time expiry, a non-profile object) can be planted.
        auto store = SecureStorage::create();
        auto map = store.load_store();
        // An ASSERT here only returns from this helper; the calling test keeps running with the
        // failure recorded.
        ASSERT_TRUE(map.has_value()) << map.error();
        if (value) (*map)[key] = *value;
        else map->erase(key);
        ASSERT_TRUE(store.save_store(*map).has_value());
    }

    void write_store_file(std::string_view text) const {
        // The directory may not exist yet in a fresh temp store; create_directories does nothing
        // when it does, and the text is written byte for byte without any storage code.
        std::filesystem::create_directories(store_dir());
        std::ofstream(store_file(), std::ios::binary) << text;
    }

    // A read error and an absent profile both come back as nullopt, so a comparison with a profile
    // fails in either case.
    static std::optional<UserProfile> stored_profile() {
        auto store = SecureStorage::create();
        auto p = store.get_json<UserProfile>(kProfileKey);
        return p ? *p : std::nullopt;
    }

    // Both fakes are summed so a single zero check proves that a read-only command sent nothing
    // anywhere.
    static std::size_t traffic() { return google().request_count() + auth_service().request_count(); }
};

// ---------------------------------------------------------------------------------
// Login status: one store seed, the answers of the three commands.

// The lines get_login_status itself prints; the store's own debug lines share
// standard output and are left out.
std::vector<std::string> status_lines(const std::string& out) {
    // Lines are matched by prefix because get_login_status appends lengths, seconds or error texts
    // after these openings.
    static constexpr std::string_view kOwn[] = {
        "✅ API JWTトークンが見つかりました", "⚠️ JWTトークンが期限切れです",     "⚠️ JWTトークンがまもなく期限切れです",
        "✅ JWTトークンは有効です",           "⚠️ JWT有効期限チェックでエラー",   "❌ アクセストークンが見つかりません",
        "✅ アクセストークンが見つかりました", "⚠️ トークンが期限切れです",         "✅ トークンは有効です",
        "⚠️ トークン有効期限のチェックに失敗",
    };
    std::vector<std::string> lines;
    // The break pushes each captured line at most once and in output order, whichever prefix it
    // matches first.
    for (auto& line : support::split_lines(out)) {
        for (std::string_view own : kOwn) {
            if (line.starts_with(own)) {
                lines.push_back(line);
                break;
            }
        }
    }
    return lines;
}

// Expected texts use {now}, {exp} (the Google set's expiry), {jwt_len},
// {access_len} and {store_error}; a leading "!" marks a rejection.
struct StatusRow {
    const char* name;
    // A negative duration gives an already expired service token, so -60 s yields the "60 s ago"
    // line.
    std::optional<std::chrono::seconds> service_left;  // a service token of the fake service
    const char* service_raw = nullptr;                 // or this text as the service token
    // Milliseconds rather than seconds, so rows can sit half a second on either side of a
    // boundary.
    std::optional<Millis> google_left;
    bool unreadable_expiry = false;  // google_expires_at overwritten with a non-time
    // Replaces the whole store file with truncated JSON, so every read of the store fails.
    bool store_not_json = false;
    // The expected answer of get_login_status; the next two are the answers of
    // get_login_status_detailed and check_token_expiry.
    std::string_view status;
    std::string_view detailed;
    std::string_view expiry;
    std::vector<std::string_view> lines;  // get_login_status's own
};

// The detailed answer whenever no Google set is stored, even beside a live service token: the
// detailed and expiry commands read only the Google set.
constexpr std::string_view kNoSetDetailed =
    R"({"status":"NotLoggedIn","requires_reauth":true,"token_expires_at":null,"remaining_seconds":null,"last_refresh_attempt":null,"error_message":"ログインが必要です。"})";
// With no set, expires_at is the frozen now and remaining_seconds is 0.
constexpr std::string_view kNoSetExpiry = R"({"status":"no_token","expires_at":"{now}","remaining_seconds":0,"needs_refresh":false})";
constexpr std::string_view kHint = "トークンの有効期限が近づいています。自動更新を試行します。";
constexpr std::string_view kExpiredHint = "アクセストークンが期限切れです。再ログインが必要です。";

// Builds the expected text with keys in the order the command writes them; for example
// ("LoggedIn", false, 301, nullopt) ends in
// "remaining_seconds":301,"last_refresh_attempt":null,"error_message":null}.
std::string detailed_of(std::string_view status, bool reauth, std::int64_t left, std::optional<std::string_view> hint) {
    return R"({"status":")" + std::string(status) + R"(","requires_reauth":)" + (reauth ? "true" : "false") +
           R"(,"token_expires_at":"{exp}","remaining_seconds":)" + std::to_string(left) +
           R"(,"last_refresh_attempt":null,"error_message":)" + (hint ? "\"" + std::string(*hint) + "\"" : "null") + "}";
}
// Same scheme for check_token_expiry: the status word, the expiry placeholder, the remaining count
// and the refresh flag.
std::string expiry_of(std::string_view word, std::int64_t left, bool refresh) {
    return R"({"status":")" + std::string(word) + R"(","expires_at":"{exp}","remaining_seconds":)" + std::to_string(left) +
           R"(,"needs_refresh":)" + (refresh ? "true" : "false") + "}";
}

// The texts have to outlive the table of string_views.
struct Texts {
    // At 240 s and 300 s left, both commands say expiring soon and ask for a refresh, while 301 s
    // is plain valid; 300 s is therefore still inside the window.
    std::string d240 = detailed_of("LoggedIn", false, 240, kHint), e240 = expiry_of("expiring_soon", 240, true);
    std::string d300 = detailed_of("LoggedIn", false, 300, kHint), e300 = expiry_of("expiring_soon", 300, true);
    std::string d301 = detailed_of("LoggedIn", false, 301, std::nullopt), e301 = expiry_of("valid", 301, false);
    // Zero seconds left already counts as expired and needs reauth, as does -1 s.
    std::string d0 = detailed_of("TokenExpired", true, 0, kExpiredHint), e0 = expiry_of("expired", 0, true);
    std::string d3600 = detailed_of("LoggedIn", false, 3600, std::nullopt), e3600 = expiry_of("valid", 3600, false);
    std::string dm1 = detailed_of("TokenExpired", true, -1, kExpiredHint), em1 = expiry_of("expired", -1, true);
};
// A function-local static is built once and lives to the end of the program, so the string_views
// in the rows stay valid after status_rows returns and after ValuesIn copies them.
const Texts& texts() {
    static const Texts t;
    return t;
}

// {access_len} and {jwt_len} are filled per row from the seeded token's size, so the expected
// lines show lengths, never values.
constexpr std::string_view kAccessFound = "✅ アクセストークンが見つかりました (長さ: {access_len})";
constexpr std::string_view kJwtFound = "✅ API JWTトークンが見つかりました (長さ: {jwt_len})";

// gtest prints a failing parameter through this, showing the row's name instead of a byte dump of
// the struct.
void PrintTo(const StatusRow& row, std::ostream* os) { *os << row.name; }

// The rows mark where the three commands differ. At 240 s left get_login_status already says
// TokenExpired while the others say expiring soon. At 300.5 s it says LoggedIn, because its margin
// compares instants, while the counts cut to 300 and report expiring soon. At -1.5 s the count
// cuts toward zero, to -1.
std::vector<StatusRow> status_rows() {
    const Texts& t = texts();
    return {
        {.name = "NothingStored",
         .status = R"("NotLoggedIn")",
         .detailed = kNoSetDetailed,
         .expiry = kNoSetExpiry,
         .lines = {"❌ アクセストークンが見つかりません"}},
        {.name = "ExpiredServiceTokenOutweighsLiveGoogleSet",
         .service_left = -60s,
         .google_left = 3600s,
         .status = R"("TokenExpired")",
         .detailed = t.d3600,
         .expiry = t.e3600,
         .lines = {kJwtFound, "⚠️ JWTトークンが期限切れです（60秒前）"}},
        {.name = "ServiceTokenNotAJwt",
         .service_raw = "not-a-jwt",
         .status = R"("TokenExpired")",
         .detailed = kNoSetDetailed,
         .expiry = kNoSetExpiry,
         .lines = {"✅ API JWTトークンが見つかりました (長さ: 9)", "⚠️ JWT有効期限チェックでエラー: 無効なJWT形式です（パート数: 1）"}},
        // The service token decides alone, even beside an expired Google set.
        {.name = "ServiceToken300sLeftWithExpiredGoogleSet",
         .service_left = 300s,
         .google_left = 0s,
         .status = R"("LoggedIn")",
         .detailed = t.d0,
         .expiry = t.e0,
         .lines = {kJwtFound, "⚠️ JWTトークンがまもなく期限切れです（残り300秒）"}},
        {.name = "ServiceToken301sLeft",
         .service_left = 301s,
         .status = R"("LoggedIn")",
         .detailed = kNoSetDetailed,
         .expiry = kNoSetExpiry,
         .lines = {kJwtFound, "✅ JWTトークンは有効です（残り301秒）"}},
        // Within the 5-minute margin of get_login_status, still alive for the others.
        {.name = "GoogleSetFourMinutes",
         .google_left = 240s,
         .status = R"("TokenExpired")",
         .detailed = t.d240,
         .expiry = t.e240,
         .lines = {kAccessFound, "⚠️ トークンが期限切れです"}},
        {.name = "GoogleSet300s",
         .google_left = 300s,
         .status = R"("TokenExpired")",
         .detailed = t.d300,
         .expiry = t.e300,
         .lines = {kAccessFound, "⚠️ トークンが期限切れです"}},
        {.name = "GoogleSet301s",
         .google_left = 301s,
         .status = R"("LoggedIn")",
         .detailed = t.d301,
         .expiry = t.e301,
         .lines = {kAccessFound, "✅ トークンは有効です"}},
        {.name = "GoogleSetExpiringNow",
         .google_left = 0s,
         .status = R"("TokenExpired")",
         .detailed = t.d0,
         .expiry = t.e0,
         .lines = {kAccessFound, "⚠️ トークンが期限切れです"}},
        {.name = "GoogleSetAnHour",
         .google_left = 3600s,
         .status = R"("LoggedIn")",
         .detailed = t.d3600,
         .expiry = t.e3600,
         .lines = {kAccessFound, "✅ トークンは有効です"}},
        // Half seconds: the margin compares instants, the counts cut toward zero,
        // and the fraction shows in the time.
        {.name = "GoogleSet300AndAHalfSeconds",
         .google_left = 300500ms,
         .status = R"("LoggedIn")",
         .detailed = t.d300,
         .expiry = t.e300,
         .lines = {kAccessFound, "✅ トークンは有効です"}},
        {.name = "GoogleSetOneAndAHalfSecondsAgo",
         .google_left = -1500ms,
         .status = R"("TokenExpired")",
         .detailed = t.dm1,
         .expiry = t.em1,
         .lines = {kAccessFound, "⚠️ トークンが期限切れです"}},
        {.name = "AccessTokenWithUnreadableExpiry",
         .google_left = 3600s,
         .unreadable_expiry = true,
         .status = R"("LoggedIn")",
         .detailed = "!{store_error}",
         .expiry = "!{store_error}",
         .lines = {kAccessFound, "⚠️ トークン有効期限のチェックに失敗: {store_error}"}},
        {.name = "StoreFileNotJson",
         .store_not_json = true,
         .status = "!{store_error}",
         .detailed = "!{store_error}",
         .expiry = "!{store_error}",
         .lines = {}},
    };
}

// Each StatusRow runs on a fresh AccountTest, so one row's store and fakes never reach another.
class SessionLoginStatus : public AccountTest, public ::testing::WithParamInterface<StatusRow> {};

TEST_P(SessionLoginStatus, AnswersOfTheThreeCommands) {
    const StatusRow& row = GetParam();
    std::string jwt_len, access_len, exp;
    // The length is taken from the exact token stored, so the "(長さ: n)" line can be checked with
    // its number.
    if (row.service_left) {
        const std::string token = service_token(*row.service_left);
        put(kServiceTokenKey, token);
        jwt_len = std::to_string(token.size());
    }
    // A raw text of nine characters such as "not-a-jwt" is stored as is, and its line shows the
    // length 9 literally.
    if (row.service_raw) put(kServiceTokenKey, row.service_raw);
    if (row.google_left) {
        // {exp} is the set's own expiry in Z form, with a fraction when the offset has one, as in
        // the half-second rows.
        const StoredTokens set = seed_google_in(*row.google_left);
        access_len = std::to_string(set.access_token.size());
        exp = z_text(set.expires_at);
    }
    // Overwriting after seeding leaves the access token in place, so only the expiry read fails.
    if (row.unreadable_expiry) put_raw("google_expires_at", json::Value("tomorrow morning"));
    if (row.store_not_json) write_store_file("{\"api_jwt_token\": ");

    // The expected rejection and failure-line texts are taken from the storage's own error, read
    // the same way the commands read it, so they need not be hard-coded.
    std::string store_error;
    {
        auto store = SecureStorage::create();
        if (auto set = store.get_tokens(kGoogleTokens); !set) store_error = set.error();
    }
    // Guards the "!{store_error}" rows: with an empty error they could match a rejection carrying
    // an empty text.
    if (row.unreadable_expiry || row.store_not_json) {
        ASSERT_FALSE(store_error.empty());
    }

    // Placeholders a row does not use are filled with empty strings, which is harmless because
    // that row's texts do not contain them.
    const auto fill = [&](std::string_view text) {
        std::string out(text);
        out = replace_all(out, "{now}", z_text(now()));
        out = replace_all(out, "{exp}", exp);
        out = replace_all(out, "{jwt_len}", jwt_len);
        out = replace_all(out, "{access_len}", access_len);
        return replace_all(out, "{store_error}", store_error);
    };
    const auto expected = [&](std::string_view text) {
        // Drops the "!" before filling, so "!{store_error}" becomes a rejection carrying the
        // storage's error text.
        return text.starts_with('!') ? rejection(fill(text.substr(1))) : answer(fill(text));
    };

    // A byte snapshot of the store file, compared after the three calls, so even rewriting
    // identical content in a different form would show.
    const std::string file_before = support::slurp(store_file());
    std::string out;
    {
        // Output is captured only around get_login_status, because only its printed lines are
        // checked.
        StdoutCapture capture;
        EXPECT_EQ(call("get_login_status"), expected(row.status));
        out = capture.text();
    }
    EXPECT_EQ(call("get_login_status_detailed"), expected(row.detailed));
    EXPECT_EQ(call("check_token_expiry"), expected(row.expiry));

    std::vector<std::string> lines;
    for (std::string_view l : row.lines) lines.push_back(fill(l));
    EXPECT_EQ(status_lines(out), lines);
    // Reading only: nothing stored, nothing sent.
    EXPECT_EQ(support::slurp(store_file()), file_before);
    EXPECT_EQ(traffic(), 0u);
}

// The row name becomes the test name, so each name must be a valid gtest identifier (letters and
// digits only).
INSTANTIATE_TEST_SUITE_P(Seeds, SessionLoginStatus, ::testing::ValuesIn(status_rows()),
                         [](const auto& info) { return std::string(info.param.name); });

// The front end reads every variant, the two this system never answers included.
TEST(SessionLoginStatusJson, EveryVariant) {
    using Kind = LoginStatus::Kind;
    // Unit variants are written as bare JSON strings, and Error as an object holding its message;
    // the escaping case checks that quote, backslash and newline come out escaped.
    const struct {
        LoginStatus status;
        std::string_view json;
    } cases[] = {
        {{Kind::NotLoggedIn}, R"("NotLoggedIn")"},
        {{Kind::LoggingIn}, R"("LoggingIn")"},
        {{Kind::LoggedIn}, R"("LoggedIn")"},
        {{Kind::TokenExpired}, R"("TokenExpired")"},
        {{Kind::Error, "x"}, R"({"Error":"x"})"},
        {{Kind::Error, "引用符\"と\\改行\n"}, R"({"Error":"引用符\"と\\改行\n"})"},
        {{Kind::Error, ""}, R"({"Error":""})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.status.write_json(), c.json);
}

// ---------------------------------------------------------------------------------
// Profile.

class SessionProfile : public AccountTest {};

// The profile the default person maps to, with keys in the order the commands answer them.
constexpr std::string_view kProfileJson =
    R"({"id":"g-1001","email":"yamada@example.com","name":"山田 太郎","picture":"https://example.com/avatar/g-1001.png","verified_email":true,"locale":"ja"})";

TEST_F(SessionProfile, StoredProfileIsAnsweredAsTheStoreHoldsIt) {
    // Every failed profile read from the store starts with this text and names the key.
    const std::string prefix = "JSONデシリアライズに失敗しました (google_user_profile): ";
    // The "without verified_email" case shows that a missing verified_email is answered as true.
    const struct {
        const char* name;
        std::optional<json::Value> stored;
        std::string_view answer;  // "!" then the store's text: a rejection
        std::string_view line;
    } cases[] = {
        {"none", std::nullopt, "null", "⚠️ ユーザープロフィールが保存されていません"},
        {"without verified_email",
         json::Value::parse(R"({"id":"g-7","email":"kato@example.com","name":"加藤","picture":null,"locale":"ja"})"),
         R"({"id":"g-7","email":"kato@example.com","name":"加藤","picture":null,"verified_email":true,"locale":"ja"})",
         "✅ ユーザープロフィールを取得: 加藤 (kato@example.com)"},
        {"not a profile", json::Value::parse(R"({"id":"g-7","name":"加藤"})"), "!", "❌ ユーザープロフィールの取得に失敗: {}"},
        {"a plain text", json::Value("山田"), "!", "❌ ユーザープロフィールの取得に失敗: {}"},
    };
    // The cases share one store in sequence; put_raw replaces the key each time and removes it for
    // "none".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put_raw(std::string(kProfileKey), c.stored);
        const std::string file_before = support::slurp(store_file());

        Reply expected = answer(std::string(c.answer));
        std::string line(c.line);
        // For the failing cases the expected rejection and printed line come from reading the
        // store the same way, after checking that the read fails with the known prefix.
        if (c.answer == "!") {
            auto store = SecureStorage::create();
            auto read = store.get_json<UserProfile>(kProfileKey);
            ASSERT_FALSE(read.has_value());
            EXPECT_TRUE(read.error().starts_with(prefix)) << read.error();
            expected = rejection(read.error());
            line = replace_all(line, "{}", read.error());
        }
        StdoutCapture out;
        EXPECT_EQ(call("get_user_profile"), expected);
        EXPECT_TRUE(has_line(out.text(), line)) << out.text();
        // Reading a profile must leave the store file byte for byte unchanged.
        EXPECT_EQ(support::slurp(store_file()), file_before);
    }
}

TEST_F(SessionProfile, FetchMapsGooglesPersonOfTheToken) {
    const struct {
        const char* name;
        GooglePerson person;
        std::string_view answer;
    } cases[] = {
        {"full", GooglePerson{}, kProfileJson},
        // No photo, no locale: Google leaves those lists out.
        {"sparse", GooglePerson{"g-2002", "sato@example.com", "佐藤 花子", "", "", false},
         R"({"id":"g-2002","email":"sato@example.com","name":"佐藤 花子","picture":null,"verified_email":false,"locale":null})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The reset clears recorded requests and scripted replies, so each case sees exactly one
        // request.
        google().reset();
        google().set_person(c.person);
        // The token is issued after the person is set, so fetching with it answers that person; in
        // the sparse person, empty photo and locale come back as null and false stays false.
        const std::string token = google().issue_access_token();

        EXPECT_EQ(call("fetch_user_profile", json::Value{{"accessToken", token}}.dump()), answer(std::string(c.answer)));
        const auto requests = google().requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "GET");
        EXPECT_EQ(requests[0].path, "/v1/people/me");
        // The field list's commas are sent percent-encoded as %2C.
        EXPECT_EQ(requests[0].query, "personFields=names%2CemailAddresses%2Cphotos%2Clocales");
        EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + token);
        // The header must be empty or absent, so no User-Agent value is sent.
        EXPECT_EQ(requests[0].header("User-Agent"), "");
    }
    // Fetching a profile alone never touches the authentication service.
    EXPECT_EQ(auth_service().request_count(), 0u);
}

TEST_F(SessionProfile, FetchFailures) {
    const std::string token = google().issue_access_token();
    const std::string args = json::Value{{"accessToken", token}}.dump();

    const struct {
        const char* name;
        FakeReply reply;
        std::string_view text;
        // For a dropped connection only the prefix is fixed, because the transport's own error
        // text follows it and is not asserted.
        bool prefix_only = false;  // the transport's own text follows
    } replies[] = {
        {"403", FakeReply{403, "denied", {{"Content-Type", "text/plain"}}}, "Google People APIエラー (403 Forbidden): denied"},
        {"no standard phrase", FakeReply{599, "odd", {{"Content-Type", "text/plain"}}},
         "Google People APIエラー (599 <unknown status code>): odd"},
        {"dead peer", FakeReply{.drop_connection = true}, "Google People APIリクエストに失敗しました: ", true},
    };
    for (const auto& c : replies) {
        SCOPED_TRACE(c.name);
        // Scripting overrides the People reply for this case; the next script replaces it.
        google().script(GoogleRoute::People, c.reply);
        const Reply got = call("fetch_user_profile", args);
        EXPECT_FALSE(got.ok);
        if (c.prefix_only) {
            EXPECT_TRUE(got.text.starts_with(c.text)) << got.text;
            // Checks that something follows the prefix, so an empty transport text would fail.
            EXPECT_GT(got.text.size(), c.text.size()) << got.text;
        } else {
            EXPECT_EQ(got.text, c.text);
        }
    }

    // After the reset, request_count counts only the call below; a missing accessToken is refused
    // in argument parsing, before any request.
    google().reset();
    EXPECT_EQ(call("fetch_user_profile", "{}"),
              rejection("invalid args `accessToken` for command `fetch_user_profile`: command fetch_user_profile "
                        "missing required key accessToken"));
    EXPECT_EQ(google().request_count(), 0u);
}

// Every step before the People API request can stop the round; nothing is
// fetched or stored then.
TEST_F(SessionProfile, SaveStopsBeforeFetchingWithoutAUsableToken) {
    const struct {
        const char* name;
        std::optional<std::chrono::seconds> google_left;
        std::optional<std::string> access_token;  // instead of a live one
        std::optional<FakeReply> verify;
        std::string_view text;
        std::vector<std::string> sent;  // to the authentication service
    } cases[] = {
        {"no token set", std::nullopt, std::nullopt, std::nullopt, "アクセストークンが見つかりません", {}},
        {"set expiring in four minutes", 240s, std::nullopt, std::nullopt,
         "アクセストークンが期限切れです。再ログインしてください。", {}},
        {"set expiring in 300 s", 300s, std::nullopt, std::nullopt, "アクセストークンが期限切れです。再ログインしてください。",
         {}},
        {"token the service refuses", 3600s, "ya29.never-issued", std::nullopt,
         "アクセストークンが無効です。再ログインしてください。", {"POST /prod/api/v1/auth/verify"}},
        {"verify answers invalid", 3600s, std::nullopt, FakeReply{401, R"({"valid":false})", {}},
         "アクセストークンが無効です。再ログインしてください。", {"POST /prod/api/v1/auth/verify"}},
        {"service unreachable", 3600s, std::nullopt, FakeReply{.drop_connection = true},
         "アクセストークンが無効です。再ログインしてください。", {"POST /prod/api/v1/auth/verify"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        google().reset();
        auth_service().reset();
        // A known profile is planted first, so its survival proves that no stopped round overwrote
        // it.
        put_raw(std::string(kProfileKey), profile().to_json_value());
        // Removes an access token left by an earlier case, so "no token set" really holds none;
        // the cases that need a set seed one next.
        put_raw("google_access_token", std::nullopt);
        // For "token the service refuses", the set carries an access token the fake Google never
        // issued, so verify rejects it.
        if (c.google_left) seed_google(*c.google_left, "1//refresh-1", c.access_token);
        if (c.verify) auth_service().script(AuthRoute::Verify, *c.verify);

        EXPECT_EQ(call("get_and_save_user_profile"), rejection(std::string(c.text)));
        EXPECT_EQ(paths_of(auth_service().requests()), c.sent);
        EXPECT_EQ(google().request_count(), 0u);
        EXPECT_EQ(stored_profile(), profile());
    }
}

TEST_F(SessionProfile, SaveFetchesStoresAndReportsTheUser) {
    // An old profile for the same id is stored first, so the later comparison shows it was
    // overwritten by the fetched one.
    seed_profile({"g-1001", "old@example.com", "旧名", std::nullopt, false, std::nullopt});
    const StoredTokens set = seed_google(1h);
    const std::string bearer = "Bearer " + set.access_token;

    std::string out, err;
    {
        // The argument 2 captures the standard error descriptor, next to standard output.
        StdoutCapture stdout_capture, stderr_capture(2);
        EXPECT_EQ(call("get_and_save_user_profile"), answer(std::string(kProfileJson)));
        out = stdout_capture.text();
        err = stderr_capture.text();
    }
    EXPECT_EQ(stored_profile(), profile());

    const auto sent = auth_service().requests();
    // Verify, user record, then login event: the ASSERT protects the indexing of sent[1] and
    // sent[2] below.
    ASSERT_EQ(paths_of(sent), (std::vector<std::string>{"POST /prod/api/v1/auth/verify", "POST /prod/api/v1/users",
                                                         "POST /prod/api/v1/events"}));
    // The user record's updated_at and the event's timestamp are the frozen now in "+00:00" form,
    // so the bodies can be compared whole.
    EXPECT_EQ(body_of(sent[1]),
              R"({"email":"yamada@example.com","id":"g-1001","locale":"ja","name":"山田 太郎","picture":"https://example.com/avatar/g-1001.png","updated_at":")" +
                  offset_text(now()) + R"(","verified_email":true})");
    EXPECT_EQ(body_of(sent[2]), R"({"client_info":{"platform":"linux","version":"1.0.0"},"event_type":"login_success","timestamp":")" +
                                    offset_text(now()) + R"(","user_id":"g-1001"})");
    // Every request to the service, verify included, carries the Google access token as its
    // bearer.
    for (const auto& r : sent) EXPECT_EQ(r.header("Authorization"), bearer) << r.path;
    ASSERT_EQ(google().request_count(), 1u);
    EXPECT_EQ(google().requests()[0].header("Authorization"), bearer);

    EXPECT_TRUE(has_line(out, "ユーザー情報をAPIサーバー経由でデータベースに保存しました")) << out;
    EXPECT_FALSE(has_line(out, "オフラインモードとして動作を継続します（ローカルキャッシュを使用）")) << out;
    EXPECT_EQ(err, "");
}

// A profile without picture and locale goes to the service with both as null.
TEST_F(SessionProfile, SaveSendsAbsentPictureAndLocaleAsNull) {
    google().set_person(GooglePerson{"g-2002", "sato@example.com", "佐藤 花子", "", "", false});
    seed_google(1h);
    EXPECT_EQ(call("get_and_save_user_profile"),
              answer(R"({"id":"g-2002","email":"sato@example.com","name":"佐藤 花子","picture":null,"verified_email":false,"locale":null})"));
    const auto sent = auth_service().requests();
    // At least two requests must exist before sent[1] is read.
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(body_of(sent[1]), R"({"email":"sato@example.com","id":"g-2002","locale":null,"name":"佐藤 花子","picture":null,"updated_at":")" +
                                    offset_text(now()) + R"(","verified_email":false})");
}

// A failing user record still stores and answers the fetched profile; the login event is then not
// sent, and the failure goes to stderr with the offline-mode line on stdout.
TEST_F(SessionProfile, FailedUserRecordKeepsTheProfileAndSendsNoEvent) {
    seed_profile({"g-1001", "old@example.com", "旧名", std::nullopt, false, std::nullopt});
    seed_google(1h);
    auth_service().script(AuthRoute::SaveUser, FakeReply{500, R"({"error":"boom"})", {}});

    std::string out, err;
    {
        StdoutCapture stdout_capture, stderr_capture(2);
        EXPECT_EQ(call("get_and_save_user_profile"), answer(std::string(kProfileJson)));
        out = stdout_capture.text();
        err = stderr_capture.text();
    }
    EXPECT_EQ(stored_profile(), profile());
    EXPECT_EQ(paths_of(auth_service().requests()),
              (std::vector<std::string>{"POST /prod/api/v1/auth/verify", "POST /prod/api/v1/users"}));
    EXPECT_EQ(err, "APIサーバー経由でのユーザー情報保存に失敗しました: サーバーエラー: 500 Internal Server Error\n");
    EXPECT_TRUE(has_line(out, "オフラインモードとして動作を継続します（ローカルキャッシュを使用）")) << out;
    EXPECT_FALSE(has_line(out, "ユーザー情報をAPIサーバー経由でデータベースに保存しました")) << out;
}

// A refused login event changes neither the answer nor the stored profile; only one line on stderr
// reports it.
TEST_F(SessionProfile, FailedLoginEventIsPrintedAndTheProfileAnswered) {
    seed_google(1h);
    auth_service().script(AuthRoute::Events, FakeReply{403, R"({"error":"forbidden"})", {}});

    std::string err;
    {
        StdoutCapture stderr_capture(2);
        EXPECT_EQ(call("get_and_save_user_profile"), answer(std::string(kProfileJson)));
        err = stderr_capture.text();
    }
    EXPECT_EQ(stored_profile(), profile());
    EXPECT_EQ(err, "ログイン履歴の記録に失敗しました: アクセスが拒否されました\n");
}

// ---------------------------------------------------------------------------------
// Logout.

class SessionLogout : public AccountTest {
protected:
    // The keys logout must remove: the Google set's five parts, the service token and the profile.
    static constexpr const char* kSessionKeys[] = {"google_access_token", "google_refresh_token", "google_expires_at",
                                                   "google_token_type",   "google_scope",         "api_jwt_token",
                                                   "google_user_profile"};

    // The sign-in attempt's values and the offline record, which logout leaves.
    void seed_other_keys() {
        put("oauth_state", "state-42");
        put("oauth_code_verifier", "verifier-42");
        put("oauth_redirect_uri", "http://127.0.0.1:8765/callback");
        put_raw("oauth_server_port", json::Value(8765));
        put_raw("offline_mode_info", json::Value::parse(R"({"enabled":true,"since":"2025-01-02T03:04:05Z"})"));
    }
    // Values are compared, not just presence, so a rewrite of these keys with other contents would
    // fail.
    void expect_other_keys_kept() {
        EXPECT_EQ(get("oauth_state"), "state-42");
        EXPECT_EQ(get("oauth_code_verifier"), "verifier-42");
        EXPECT_EQ(get("oauth_redirect_uri"), "http://127.0.0.1:8765/callback");
        const auto map = stored();
        ASSERT_TRUE(map.contains("oauth_server_port"));
        EXPECT_EQ(map.at("oauth_server_port"), json::Value(8765));
        ASSERT_TRUE(map.contains("offline_mode_info"));
        EXPECT_EQ(map.at("offline_mode_info"), json::Value::parse(R"({"enabled":true,"since":"2025-01-02T03:04:05Z"})"));
    }
    // Absence of the key is checked, so a key left with an emptied value would fail.
    void expect_session_gone() {
        const auto keys = stored_keys();
        for (const char* key : kSessionKeys) EXPECT_FALSE(keys.contains(key)) << key;
    }
};

TEST_F(SessionLogout, SendsTheEventThenClearsTheSession) {
    seed_profile();
    const StoredTokens set = seed_google(1h);
    seed_service_token(1h);
    seed_other_keys();

    std::string out, err;
    {
        StdoutCapture stdout_capture, stderr_capture(2);
        EXPECT_EQ(call("logout"), answer("null"));
        out = stdout_capture.text();
        err = stderr_capture.text();
    }
    const auto sent = auth_service().requests();
    ASSERT_EQ(paths_of(sent), std::vector<std::string>{"POST /prod/api/v1/events"});
    // The Google access token was still there when the event went out.
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + set.access_token);
    EXPECT_EQ(body_of(sent[0]), R"({"client_info":{"platform":"linux","version":"1.0.0"},"event_type":"logout","timestamp":")" +
                                    offset_text(now()) + R"(","user_id":"g-1001"})");
    // Logout sends nothing to Google.
    EXPECT_EQ(google().request_count(), 0u);

    expect_session_gone();
    expect_other_keys_kept();
    EXPECT_TRUE(has_line(out, "ログアウトが完了しました。全てのトークンとキャッシュがクリアされました。")) << out;
    EXPECT_EQ(err, "");

    // Nothing left to report: no event, and still a success.
    auth_service().reset();
    EXPECT_EQ(call("logout"), answer("null"));
    EXPECT_EQ(auth_service().request_count(), 0u);
    expect_session_gone();
    expect_other_keys_kept();
}

// In every case logout answers null, clears the session and keeps the other keys. Only the event,
// and its report on stderr, differ between cases.
TEST_F(SessionLogout, EventIsBestEffort) {
    const json::Value a_profile = profile().to_json_value();
    const struct {
        const char* name;
        std::optional<json::Value> profile;
        bool set;
        std::optional<FakeReply> events;
        std::vector<std::string> sent;
        std::string_view err;
    } cases[] = {
        {"no profile", std::nullopt, true, std::nullopt, {}, ""},
        // An unreadable profile names no user: dropped without a word.
        {"unreadable profile", json::Value("山田"), true, std::nullopt, {}, ""},
        {"profile without a token set", a_profile, false, std::nullopt, {},
         "ログアウトイベントの記録に失敗しました: アクセストークンが見つかりません\n"},
        {"service refuses", a_profile, true, FakeReply{403, R"({"error":"forbidden"})", {}},
         {"POST /prod/api/v1/events"}, "ログアウトイベントの記録に失敗しました: アクセスが拒否されました\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auth_service().reset();
        // The previous case's logout removed the session keys, so only what this case plants is
        // present.
        if (c.profile) put_raw(std::string(kProfileKey), *c.profile);
        // Without a set the event cannot be sent even though a service token is stored, and that
        // shows as the "アクセストークンが見つかりません" report with no request.
        if (c.set) seed_google(1h);
        seed_service_token(1h);
        seed_other_keys();
        if (c.events) auth_service().script(AuthRoute::Events, *c.events);

        std::string out, err;
        {
            StdoutCapture stdout_capture, stderr_capture(2);
            EXPECT_EQ(call("logout"), answer("null"));
            out = stdout_capture.text();
            err = stderr_capture.text();
        }
        EXPECT_EQ(paths_of(auth_service().requests()), c.sent);
        EXPECT_EQ(err, c.err);
        EXPECT_TRUE(has_line(out, "ログアウトが完了しました。全てのトークンとキャッシュがクリアされました。")) << out;
        expect_session_gone();
        expect_other_keys_kept();
    }
}

// A store that cannot be parsed makes logout fail with the storage's parse error, and the file
// stays byte for byte as written.
TEST_F(SessionLogout, StoreFileNotJsonFailsAndDeletesNothing) {
    write_store_file("{\"google_access_token\": \"x\", oops");
    std::string parse_error;
    {
        auto store = SecureStorage::create();
        auto map = store.load_store();
        ASSERT_FALSE(map.has_value());
        parse_error = map.error();
    }
    ASSERT_TRUE(parse_error.starts_with("JSONのパースに失敗: ")) << parse_error;
    // The parse error must not quote the file's content, which could hold a token.
    EXPECT_EQ(parse_error.find("oops"), std::string::npos) << parse_error;
    const std::string before = support::slurp(store_file());

    StdoutCapture out;
    EXPECT_EQ(call("logout"), rejection(parse_error));
    EXPECT_EQ(support::slurp(store_file()), before);
    EXPECT_EQ(auth_service().request_count(), 0u);
    EXPECT_FALSE(has_line(out.text(), "ログアウトが完了しました。全てのトークンとキャッシュがクリアされました。"));
}

// ---------------------------------------------------------------------------------
// No credential on standard output, standard error or in the log.

// Any 12 characters in a row of the secret count as a leak: a prefix or a
// tail shown "for debugging" is one as well.
std::optional<std::string> leaked_part(const std::vector<std::string>& lines, std::string_view secret) {
    // Every 12-character run of the secret is tried; a 40-character secret gives 29 runs, at
    // offsets 0 through 28. The first line containing any run is returned.
    constexpr std::size_t kWindow = 12;
    for (std::size_t at = 0; at + kWindow <= secret.size(); ++at) {
        const std::string_view part = secret.substr(at, kWindow);
        for (const auto& line : lines)
            if (line.find(part) != std::string::npos) return line;
    }
    return std::nullopt;
}

class SessionNoTokenLeak : public AccountTest {};

TEST_F(SessionNoTokenLeak, NotOnStdoutStderrOrInTheLog) {
    seed_profile();
    // A distinctive refresh token, so any run of it in the output is unlikely to occur by chance.
    const StoredTokens set = seed_google(1h, "1//0gRefreshSecret-Z8q2LmN4vX");
    const std::string service = service_token(1h);

    std::vector<std::string> out, err, log;
    {
        // Trace level captures the most log output, so a token logged at any level would be seen.
        LogCapture log_capture("trace");
        StdoutCapture stdout_capture, stderr_capture(2);
        EXPECT_EQ(call("get_and_save_user_profile"), answer(std::string(kProfileJson)));
        // No service token is stored yet, so this status comes from the Google set; the put below
        // makes the next one go through the service token.
        EXPECT_EQ(call("get_login_status"), answer(R"("LoggedIn")"));  // through the Google set
        put(kServiceTokenKey, service);
        EXPECT_EQ(call("get_login_status"), answer(R"("LoggedIn")"));  // through the service token
        EXPECT_EQ(call("logout"), answer("null"));
        out = support::split_lines(stdout_capture.text());
        err = support::split_lines(stderr_capture.text());
        log = log_capture.lines();
    }
    // The expected count proves the whole round ran: verify, user record, login event and logout
    // event.
    ASSERT_EQ(auth_service().request_count(), 4u);  // verify, user record, login event, logout event
    // The captures saw the round: the lengths are shown instead of the values.
    EXPECT_FALSE(log.empty());
    bool saw_length = false;
    for (const auto& l : out) saw_length |= l == "✅ API JWTトークンが見つかりました (長さ: " + std::to_string(service.size()) + ")";
    EXPECT_TRUE(saw_length);

    // The JWT's header is the same for every token and no secret.
    const std::string service_secret = service.substr(service.find('.') + 1);
    const struct {
        const char* name;
        std::string_view secret;
    } secrets[] = {{"Google access token", set.access_token},
                   {"Google refresh token", *set.refresh_token},
                   {"service token", service_secret}};
    for (const auto& s : secrets) {
        for (const auto* where : {&out, &err, &log}) {
            // Names the capture in the failure message, together with the leaking line.
            const char* name = where == &out ? "stdout" : where == &err ? "stderr" : "log";
            const auto line = leaked_part(*where, s.secret);
            EXPECT_FALSE(line.has_value()) << s.name << " in " << name << ": " << line.value_or("");
        }
    }
}

}  // namespace
