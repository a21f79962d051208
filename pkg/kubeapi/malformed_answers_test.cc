// Answers no well-behaved API server gives (a misbehaving proxy, a broken
// server) reach the callers as errors they retry; none ends the process.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "pkg/base/format.h"
#include "pkg/kubeobjects/objects.h"
#include "pkg/kubeapi/rest_client.h"
#include "tests/fakes/scripted_http_server.h"
#include "pkg/kubeapi/wire.h"
#include "tests/fakes/wait.h"

namespace corvane::kube {
namespace {

// The context of requests that nothing here cancels.
const base::Context kBackground = base::Context::Background();

using namespace std::chrono_literals;
using fakes::scriptedHttpServer;

// The body parses as JSON, but its kind is a number where a text is expected. Both tests below use
// it.
const std::string kStatusKindNumber = R"({"kind":1,"code":500,"message":"boom"})";

// StatusError has to give an HTTP error for each body, whether or not it is a usable Status. Where
// the body gives no usable reason, one follows from the HTTP code: 500 becomes InternalError, 503
// ServiceUnavailable, 502 and 302 Unknown.
TEST(WireTest, StatusBodiesOfAnyShape) {
  struct {
    const char* name;
    long code;
    std::string body;
    const char* reason;
    const char* message;  // a part of it
  } cases[] = {
      {"a Status", 409, R"({"kind":"Status","reason":"AlreadyExists","message":"exists"})",
       "AlreadyExists", "exists"},
      {"kind a number", 500, kStatusKindNumber, "InternalError", "HTTP 500 (InternalError)"},
      {"kind an object", 500, R"({"kind":{"a":1}})", "InternalError", "HTTP 500"},
      {"message and reason not texts", 503,
       R"({"kind":"Status","message":5,"reason":["x"],"code":"503"})", "ServiceUnavailable",
       "HTTP 503"},
      {"truncated JSON", 500, R"({"kind":"Status","mess)", "InternalError",
       R"(HTTP 500 (InternalError): {"kind":"Status","mess)"},
      {"empty body", 500, "", "InternalError", "the server responded with HTTP 500"},
      {"an array", 502, "[1,2]", "Unknown", "HTTP 502 (Unknown): [1,2]"},
      {"a redirect", 302, "<a href=/x>moved</a>", "Unknown", "HTTP 302"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = StatusError(c.code, c.body);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.domain(), base::kHttpDomain);
    // The code is that of the HTTP answer: the case whose body holds "503" as a text still expects
    // the number 503.
    EXPECT_EQ(err.code(), c.code);
    EXPECT_EQ(err.reason(), c.reason);
    EXPECT_NE(err.message().find(c.message), std::string::npos) << err.message();
  }
}

// Every request through the real client against a server that answers
// with the case's raw bytes: each gives an error, of the answer's HTTP code
// where it has one.
TEST(MalformedAnswerTest, EachIsAnErrorOfTheRequest) {
  // A complete object, so the cases built on it fail by their delivery: cut to 30 bytes it ends
  // inside the key "metadata", and under a Content-Length of 500 the connection closes before the
  // promised bytes have come.
  const std::string pv =
      R"({"kind":"PersistentVolume","metadata":{"name":"pv-1","resourceVersion":"3"}})";
  // In the watch that ends mid-line the ADDED event is whole, and only the unfinished {"type":"MOD
  // after it makes the watch an error. An ERROR event whose object has no usable code is expected
  // to count as 500.
  struct {
    const char* name;
    const char* verb;  // "get" (decoded as a PersistentVolume), "watch"
    std::string answer;
    int code;  // of the error; 0: an error of no HTTP code
  } cases[] = {
      {"Status kind a number", "get", scriptedHttpServer::Answer(500, kStatusKindNumber), 500},
      {"Status code a text", "get",
       scriptedHttpServer::Answer(503, R"({"kind":"Status","code":"503","message":7})"), 503},
      {"truncated JSON error", "get", scriptedHttpServer::Answer(500, R"({"kind":"Stat)"), 500},
      {"empty body with 500", "get", scriptedHttpServer::Answer(500, ""), 500},
      {"a redirect", "get",
       scriptedHttpServer::Answer(302, "", "Location: https://elsewhere.invalid/\r\n"), 302},
      {"2xx not an object", "get", scriptedHttpServer::Answer(200, "[1,2,3]"), 0},
      {"2xx truncated object", "get", scriptedHttpServer::Answer(200, pv.substr(0, 30)), 0},
      {"2xx object of no name", "get", scriptedHttpServer::Answer(200, R"({"metadata":7})"), 0},
      {"body cut short", "get",
       "HTTP/1.1 200 OK\r\nContent-Length: 500\r\nConnection: close\r\n\r\n" + pv, 0},
      {"watch answered with a broken Status", "watch",
       scriptedHttpServer::Answer(500, kStatusKindNumber), 500},
      {"watch line not an object", "watch", scriptedHttpServer::StreamAnswer("[]\n"), 0},
      {"watch ERROR without a Status", "watch",
       scriptedHttpServer::StreamAnswer(R"({"type":"ERROR","object":{"code":"x"}})" "\n"), 500},
      {"watch ends mid-line", "watch",
       scriptedHttpServer::StreamAnswer(R"({"type":"ADDED","object":)" + pv + "}\n" + R"({"type":"MOD)"), 0},
      {"watch answer not JSON at all", "watch", scriptedHttpServer::StreamAnswer("<html>proxy error</html>\n"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own server and client, so no connection or state carries over from the
    // one before. The server is declared before the client and so outlives it.
    scriptedHttpServer server([&](const std::string&, int) { return c.answer; });
    RestConfig cfg;
    cfg.host = server.url();
    ClientPtr client;
    // requestTimeout bounds the get cases only; the client sets no such limit on a watch.
    ASSERT_FALSE(NewClient(cfg, {.requestTimeout = 5s, .connectTimeout = 5s}, &client));
    base::Error err;
    if (std::string_view(c.verb) == "get") {
      std::string out;
      err = client->Get(kBackground, kPersistentVolumes, "", "pv-1", &out);
      std::shared_ptr<PersistentVolume> decoded;
      // Get returns the body of a 2xx answer unparsed, so bad JSON shows only when it is decoded.
      // An error from Get itself is kept, not overwritten.
      if (!err) err = PersistentVolume::FromJson(out, &decoded);
    } else {
      // The handler asks for more each time: returning false would end the watch as a success and
      // hide the fault that follows.
      err = client->Watch(kPersistentVolumes, "", {}, base::Context::Background(),
                          [](const WatchEvent&) { return true; });
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Find(base::kHttpDomain).code(), c.code) << err.message();
  }
}

}  // namespace
}  // namespace corvane::kube
