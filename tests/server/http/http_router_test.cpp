// The router in memory: route table and matching, method handling, the cross-origin headers, the
// refusals of every extractor and the WebSocket handshake checks.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http_support.hpp"
#include "server/http/router.hpp"
#include "protocol/auth.hpp"

namespace {

using namespace nusk_ws_server::http;
using nusk_ws_server::http::HttpReply;
using nusk_test_http::make_request;
using nusk_test_http::run_sync;
using nusk_test_http::ws_request;

// Every route answers with its handler's name, its path parameter and its query keys.
std::shared_ptr<Router> echo_router(std::shared_ptr<AccessSource> access = nullptr) {
  // The optional access source goes straight to the router. Most tests leave it null, and only the
  // OPTIONS test passes one in.
  auto router = std::make_shared<Router>(std::move(access));
  for (const Route& r : routes()) {
    // The lambda captures nothing and takes the name from the matched route in the context, so one
    // body serves the whole table. A wrong match therefore shows up as a wrong name in the answer.
    router->bind(r.id, [](RequestContext& ctx) -> boost::asio::awaitable<HttpReply> {
      std::string body(ctx.route.handler);
      if (ctx.param) body += " param=" + *ctx.param;
      // Only the entries the router kept are printed. In the matching test `other=1&other=2`
      // leaves no trace in the body, because that route does not declare the key.
      for (const auto& e : ctx.query.entries()) body += " " + e.key + "=" + e.value;
      co_return HttpReply{200, nusk_ws_server::http::kTextContentType, body};
    });
  }
  return router;
}

// Runs the router's coroutine to its end and hands back a plain response, so a test needs no event
// loop of its own.
Response handle(const Router& router, const Request& req) { return run_sync(router.handle(req)); }

// Checks the headers of an ordinary answer, refusals included. A preflight answer carries a
// different set, without the expose header, so the OPTIONS test spells out its own checks.
void expect_cors(const Response& r) {
  EXPECT_EQ(r.header("access-control-allow-origin"), "*");
  EXPECT_EQ(r.header("vary"), "origin, access-control-request-method, access-control-request-headers");
  EXPECT_EQ(r.header("access-control-expose-headers"), "*");
  // Browsers reject a credentialed answer whose allowed origin is `*`, so this header has to stay
  // absent while the origin is a wildcard.
  EXPECT_FALSE(r.header("access-control-allow-credentials"));
  EXPECT_FALSE(r.header("access-control-max-age"));
}

// An id equal to its position at every index leaves no room for a gap, a duplicate or a reordered
// entry. A route added to the enum must take the same place in the table.
TEST(HttpRoutes, TableHasEveryRouteOnce) {
  ASSERT_EQ(routes().size(), kRouteCount);
  for (size_t i = 0; i < routes().size(); ++i) EXPECT_EQ(static_cast<size_t>(routes()[i].id), i);
  // The three upload limits are 500 MiB, 50 MiB and 10 MiB: 500 * 1024 * 1024 = 524288000, and the
  // others follow the same way.
  EXPECT_EQ(route(RouteId::UploadAudio).body_limit, 524288000u);
  EXPECT_EQ(route(RouteId::UploadMidi).body_limit, 52428800u);
  EXPECT_EQ(route(RouteId::UploadRegions).body_limit, 10485760u);
}

// Each route's body limit fits what it carries: control bodies 16 KiB, the configuration 1 MiB,
// songs, setlists and templates 2 MiB.
TEST(HttpRoutes, BodyLimitsFollowTheRoute) {
  struct Case {
    const char* method;
    const char* target;
    uint64_t limit;
  };
  // The limit is looked up from method and raw target together, before any handler runs. The query
  // does not disturb the match (`?overwrite=true` still gives 50 MiB), and HEAD gets the limit of
  // GET. A method or path without a route falls back to 16384, so DELETE on `/api/config` does not
  // inherit the 1 MiB of its POST.
  const Case cases[] = {
      {"POST", "/api/midi/upload?overwrite=true", 52428800},
      {"POST", "/api/songs", 2097152},
      {"PUT", "/api/songs/abc", 2097152},
      {"PUT", "/api/setlists/current", 2097152},
      {"POST", "/api/templates", 2097152},
      {"POST", "/api/config", 1048576},
      {"GET", "/api/config", 16384},
      {"HEAD", "/api/config", 16384},
      {"DELETE", "/api/config", 16384},  // no such route: answered from the header
      {"POST", "/api/transport", 16384},
      {"POST", "/api/songs/abc/load", 16384},
      {"POST", "/api/setlists/Set%20A/load", 16384},
      {"GET", "/ws?scope=stage", 0},  // the upgrade takes no body
      {"HEAD", "/ws", 0},
      {"POST", "/nowhere", 16384},
  };
  for (const auto& c : cases) EXPECT_EQ(body_limit_for(c.method, c.target), c.limit) << c.method << " " << c.target;
}

TEST(HttpRouter, MatchesEveryRouteWithLiteralsBeforeParameters) {
  struct Case {
    const char* method;
    const char* target;
    const char* body;
  };
  const Case cases[] = {
      {"GET", "/api/state", "api_get_state"},
      {"GET", "/api/devices/7/channels", "api_get_device_channels param=7"},
      {"POST", "/api/songs/abc/load", "api_load_song param=abc"},
      {"PUT", "/api/songs/abc/save", "api_save_song_state param=abc"},
      {"DELETE", "/api/templates/t1", "api_delete_template param=t1"},
      {"DELETE", "/api/regions", "api_delete_regions"},
      {"GET", "/api/setlists/current", "api_get_current_setlist"},
      {"PUT", "/api/setlists/current", "api_update_current_setlist"},
      {"GET", "/api/setlists", "api_list_setlists"},
      {"PUT", "/api/setlists/Gig/rename", "api_rename_setlist param=Gig"},
      {"POST", "/api/setlists/Gig/load", "api_load_setlist param=Gig"},
      // A literal that leads nowhere gives way to the parameter at its place.
      {"POST", "/api/setlists/current/load", "api_load_setlist param=current"},
      // Decoded once by the router: the handler decodes a setlist name a second time.
      {"DELETE", "/api/setlists/Set%2520A", "api_delete_setlist param=Set%20A"},
      {"DELETE", "/api/setlists/Set%20A", "api_delete_setlist param=Set A"},
      {"GET", "http://localhost:3001/api/host", "api_host"},
      {"DELETE", "/api/songs/x?delete_files=true&other=1&other=2", "api_delete_song param=x delete_files=true"},
  };
  auto router = echo_router();
  for (const auto& c : cases) {
    auto req = make_request(c.method, c.target);
    // Sent with every method, so that no route wanting JSON can answer 415 before its handler is
    // reached. The body stays empty, which does no harm because the echo handlers never parse it.
    req.headers.emplace_back("content-type", "application/json");
    auto r = handle(*router, req);
    EXPECT_EQ(r.status, 200) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
    expect_cors(r);
  }
}

TEST(HttpRouter, UnknownPathIsEmpty404WithCors) {
  auto router = echo_router();
  // Every route is bound here, so a 404 comes from matching and not from a missing handler.
  // `/api/songs/` and `/api//load` show that an empty segment is not accepted as a parameter
  // value.
  for (const char* target : {"/api/nothing", "/api/songs/a/b/c", "/api/songs/", "/", "/api//load", "*"}) {
    auto r = handle(*router, make_request("GET", target));
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_TRUE(r.body.empty());
    // An empty refusal has no content type, since there is no content to describe.
    EXPECT_FALSE(r.header("content-type"));
    expect_cors(r);
  }
}

TEST(HttpRouter, WrongMethodIs405WithAllow) {
  struct Case {
    const char* method;
    const char* target;
    const char* allow;
  };
  // Allow lists the methods of the matched path, with HEAD wherever GET exists. The path is
  // settled before the method: DELETE on `/api/setlists/current` is refused with the methods of
  // the literal path, although `/api/setlists/{name}` does take DELETE. Falling back to the
  // parameter there would delete a setlist named `current`.
  const Case cases[] = {
      {"DELETE", "/api/config", "GET,HEAD,POST"},
      {"DELETE", "/api/setlists/current", "GET,HEAD,PUT"},
      {"POST", "/ws", "GET,HEAD"},
      {"PATCH", "/api/songs/x", "GET,HEAD,PUT,DELETE"},
      {"GET", "/api/transport", "POST"},
  };
  auto router = echo_router();
  for (const auto& c : cases) {
    // No content type or handshake field is sent, so a 405 also shows that the method is judged
    // before the inputs are.
    auto r = handle(*router, make_request(c.method, c.target));
    EXPECT_EQ(r.status, 405) << c.target;
    EXPECT_EQ(r.header("allow"), c.allow) << c.target;
    EXPECT_TRUE(r.body.empty());
    expect_cors(r);
  }
}

TEST(HttpRouter, HeadRunsTheGetHandlerWithoutBody) {
  auto router = echo_router();
  auto r = handle(*router, make_request("HEAD", "/api/songs/abc"));
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.empty());
  // The GET handler still runs in full; its body is dropped and only its size is kept. Here that
  // is 22: 12 for `api_get_song`, 1 for the space and 9 for `param=abc`.
  EXPECT_EQ(r.head_length, std::string("api_get_song param=abc").size());
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  expect_cors(r);
}

TEST(HttpRouter, OptionsIsAnsweredByTheCorsLayerOnAnyPath) {
  // With an access source set and a request from another address carrying no token, the 200 shows
  // that a preflight needs no credentials. Browsers send none with it, so demanding them would
  // block every cross-origin call that needs a preflight.
  auto router = echo_router(std::make_shared<nusk_test_http::FakeAccess>(true));
  for (const char* target : {"/api/config", "/nowhere", "/ws"}) {
    auto req = make_request("OPTIONS", target, "192.168.1.20");
    req.headers = {{"origin", "http://elsewhere.example"}, {"access-control-request-method", "POST"},
                   {"access-control-request-headers", "x-custom"}};
    auto r = handle(*router, req);
    // The answer does not depend on the route: `/nowhere` gets 200 here where a GET gets 404, and
    // `/ws` gets no handshake check. The allowed methods and headers are wildcards rather than
    // echoes of the ones asked for.
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    EXPECT_EQ(r.header("access-control-allow-methods"), "*");
    EXPECT_EQ(r.header("access-control-allow-headers"), "*");
    EXPECT_EQ(r.header("vary"), "origin, access-control-request-method, access-control-request-headers");
    EXPECT_FALSE(r.header("access-control-expose-headers"));
  }
}

TEST(HttpRouter, UnboundRouteAnswers501AfterItsInputs) {
  Router router;
  auto r = handle(router, make_request("GET", "/api/state"));
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(r.body, "Not implemented: api_get_state");
  // The device id is parsed before the handler is looked for, so a bad one gives 400 even on a
  // router with nothing bound.
  EXPECT_EQ(handle(router, make_request("GET", "/api/devices/x/channels")).status, 400);
}

// A JSON route bound with its request type.
std::shared_ptr<Router> json_router() {
  auto router = std::make_shared<Router>();
  // The body is parsed into the claims type before the handler is called, so each refusal below
  // comes from the extractor. Answering with the parsed id proves that the value reached the
  // handler.
  router->bind_json<nusk_ws_server::auth::TokenClaims>(
      RouteId::PostConfig,
      [](RequestContext&, nusk_ws_server::auth::TokenClaims c) -> boost::asio::awaitable<HttpReply> {
        co_return HttpReply{200, nusk_ws_server::http::kTextContentType, c.id};
      });
  return router;
}

Request post_config(std::string body, std::string content_type = "application/json") {
  auto r = make_request("POST", "/api/config");
  // An empty string means no content type header at all, not a header with an empty value.
  if (!content_type.empty()) r.headers.emplace_back("content-type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

TEST(HttpExtract, JsonBodyRefusals) {
  struct Case {
    Request req;
    uint16_t status;
    std::string body;  // the whole body, or its prefix when `prefix_only`
    bool prefix_only;
  };
  auto too_large = post_config("");
  // The flag alone causes the 413; the body stays empty. With `text/plain` the same flag gives
  // 415, because the content type is checked before the state of the body.
  too_large.body_too_large = true;
  auto too_large_text = post_config("", "text/plain");
  too_large_text.body_too_large = true;
  auto unreadable = post_config("");
  // The text is appended to the refusal as it stands, after `Failed to buffer the request body: `.
  unreadable.body_error = "end of stream";
  std::vector<Case> cases;
  const std::string good = R"({"id":"c1","scope":"stage","iat":1,"exp":2})";
  cases.push_back({post_config(good), 200, "c1", false});
  cases.push_back({post_config(good, "application/json; charset=utf-8"), 200, "c1", false});
  cases.push_back({post_config(good, "Application/vnd.example+JSON"), 200, "c1", false});
  // Whatever follows the first value is not read.
  cases.push_back({post_config(good + " trailing {"), 200, "c1", false});
  // The media type must be `application/json` or end in `+json`, in any letter case and with
  // parameters allowed. `application/jsonx` shows that a matching prefix is not enough.
  cases.push_back({post_config(R"({})", "text/plain"), 415, "Expected request with `Content-Type: application/json`", false});
  cases.push_back({post_config(R"({})", ""), 415, "Expected request with `Content-Type: application/json`", false});
  cases.push_back({post_config(R"({})", "application/jsonx"), 415, "Expected request with `Content-Type: application/json`", false});
  cases.push_back({too_large, 413, "Failed to buffer the request body: length limit exceeded", false});
  cases.push_back({too_large_text, 415, "Expected request with `Content-Type: application/json`", false});
  cases.push_back({unreadable, 400, "Failed to buffer the request body: end of stream", false});
  cases.push_back({post_config(""), 400, "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0", false});
  // Text that breaks off or is malformed gives 400. The column counts from 1 and points at the
  // last character read, here the colon at 19; in the next case it is the quote at 12, where a
  // comma was due.
  cases.push_back({post_config(R"({"id":"c1","scope":)"), 400,
                   "Failed to parse the request body as JSON: scope: EOF while parsing a value at line 1 column 19", false});
  cases.push_back({post_config(R"({"id":"c1" "scope"})"), 400,
                   "Failed to parse the request body as JSON: expected `,` or `}` at line 1 column 12", false});
  // Well-formed JSON of the wrong shape gives 422 instead of 400, with the field's name in front
  // of the fault. The `5` is the seventh character.
  cases.push_back({post_config(R"({"id":5,"scope":"stage","iat":1,"exp":2})"), 422,
                   "Failed to deserialize the JSON body into the target type: id: invalid type: integer `5`, expected a string at line 1 column 7", false});
  // The type's fault comes first even when the text breaks later.
  cases.push_back({post_config(R"({"id":5,"scope")"), 422,
                   "Failed to deserialize the JSON body into the target type: id: invalid type: integer `5`", true});
  cases.push_back({post_config(R"({"id":"a","id":"b"})"), 422,
                   "Failed to deserialize the JSON body into the target type: duplicate field `id`", true});
  cases.push_back({post_config(R"([])"), 422, "Failed to deserialize the JSON body into the target type: ", true});
  auto router = json_router();
  for (const auto& c : cases) {
    auto r = handle(*router, c.req);
    EXPECT_EQ(r.status, c.status) << c.req.body;
    if (c.prefix_only) {
      EXPECT_EQ(r.body.substr(0, c.body.size()), c.body) << r.body;
    } else {
      EXPECT_EQ(r.body, c.body);
    }
    // Refusals need these headers as well, or a browser would hide the status and text from the
    // calling page.
    expect_cors(r);
  }
}

TEST(HttpExtract, PathAndQueryRefusals) {
  struct Case {
    const char* method;
    const char* target;
    uint16_t status;
    const char* body;
  };
  // 4294967295 is the largest 32-bit unsigned value, so it passes and one more is refused. A
  // parameter must be UTF-8 once decoded: in `%C3%28` the first byte opens a two-byte sequence
  // that the second does not continue. A flag takes exactly `true` or `false`, so an empty value
  // is refused too, and a declared key may appear only once.
  const Case cases[] = {
      {"GET", "/api/devices/abc/channels", 400, "Invalid URL: Cannot parse `abc` to a `u32`"},
      {"GET", "/api/devices/-1/channels", 400, "Invalid URL: Cannot parse `-1` to a `u32`"},
      {"GET", "/api/devices/4294967296/channels", 400, "Invalid URL: Cannot parse `4294967296` to a `u32`"},
      {"GET", "/api/devices/4294967295/channels", 200, "api_get_device_channels param=4294967295"},
      {"GET", "/api/songs/%FF", 400, "Invalid URL: Invalid UTF-8 in `id`"},
      {"POST", "/api/setlists/%C3%28/load", 400, "Invalid URL: Invalid UTF-8 in `name`"},
      {"DELETE", "/api/songs/x?delete_files=yes", 400,
       "Failed to deserialize query string: provided string was not `true` or `false`"},
      {"DELETE", "/api/songs/x?delete_files=", 400,
       "Failed to deserialize query string: provided string was not `true` or `false`"},
      {"DELETE", "/api/songs/x?delete_files=true&delete_files=false", 400,
       "Failed to deserialize query string: duplicate field `delete_files`"},
      // The path is taken before the query.
      {"GET", "/api/devices/x/channels?a=1&a=2", 400, "Invalid URL: Cannot parse `x` to a `u32`"},
      {"DELETE", "/api/songs/x?delete_files=false", 200, "api_delete_song param=x delete_files=false"},
  };
  auto router = echo_router();
  for (const auto& c : cases) {
    auto r = handle(*router, make_request(c.method, c.target));
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
}

TEST(HttpExtract, MultipartBoundaryAndUploadQuery) {
  struct Case {
    const char* target;
    const char* content_type;
    uint16_t status;
    const char* body;
  };
  // Media type and parameter name match in any letter case, and a quoted boundary may hold a
  // space. A missing header, another media type and an absent or empty boundary all give the same
  // 400, unlike the 415 of a JSON route.
  const Case cases[] = {
      {"/api/audio/upload", "multipart/form-data; boundary=XyZ", 200, "api_upload_audio"},
      {"/api/midi/upload?overwrite=true", "Multipart/Form-Data; charset=utf-8; BOUNDARY=\"a b\"", 200,
       "api_upload_midi overwrite=true"},
      {"/api/uploads/regions", "multipart/form-data", 400, "Invalid `boundary` for `multipart/form-data` request"},
      {"/api/uploads/regions", "multipart/form-data; boundary=", 400,
       "Invalid `boundary` for `multipart/form-data` request"},
      {"/api/audio/upload", "application/json", 400, "Invalid `boundary` for `multipart/form-data` request"},
      {"/api/audio/upload", "", 400, "Invalid `boundary` for `multipart/form-data` request"},
      // The query is refused before the body is looked at.
      {"/api/audio/upload?overwrite=1", "multipart/form-data", 400,
       "Failed to deserialize query string: provided string was not `true` or `false`"},
  };
  auto router = echo_router();
  for (const auto& c : cases) {
    auto req = make_request("POST", c.target);
    if (*c.content_type) req.headers.emplace_back("content-type", c.content_type);
    auto r = handle(*router, req);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.content_type;
    EXPECT_EQ(r.body, c.body) << c.target << " " << c.content_type;
  }
}

TEST(HttpUrl, QueryIsReadAsFormData) {
  // Only these keys are read. Any other is skipped, even when repeated, while a repeated declared
  // key is an error.
  const QueryField fields[] = {{"token", QueryKind::Text}, {"bus", QueryKind::Text}};
  struct Case {
    const char* query;
    std::optional<std::string> token;
    std::optional<std::string> bus;
  };
  // A plus becomes a space before percent decoding, so `a+b%2Bc` yields `a b+c` and the encoded
  // plus survives. A key without `=` is present with an empty value, which differs from an absent
  // key. Invalid UTF-8 is replaced here, whereas in a path parameter it is refused.
  const Case cases[] = {
      {"token=a+b%2Bc&bus=", "a b+c", ""},
      {"bus&other=1&other=2", std::nullopt, ""},
      {"token=%FF%41", "\xEF\xBF\xBD" "A", std::nullopt},  // not UTF-8: U+FFFD
      {"token=100%&bus=%zz", "100%", "%zz"},               // stray percent signs stay
      {"token=caf%C3%A9", "caf\xC3\xA9", std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = read_query(std::string_view(c.query), fields);
    // This has to stop the test, since `std::get` on the error alternative would throw.
    ASSERT_TRUE(std::holds_alternative<QueryValues>(read)) << c.query;
    const auto& v = std::get<QueryValues>(read);
    EXPECT_EQ(v.text("token"), c.token) << c.query;
    EXPECT_EQ(v.text("bus"), c.bus) << c.query;
  }
  auto dup = read_query(std::string_view("token=a&token=b"), fields);
  ASSERT_TRUE(std::holds_alternative<QueryError>(dup));
  // This is the bare message; the router puts `Failed to deserialize query string: ` in front of
  // it when it answers.
  EXPECT_EQ(std::get<QueryError>(dup).message, "duplicate field `token`");
}

}  // namespace
