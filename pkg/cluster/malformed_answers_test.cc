// Answers no well-behaved API server gives (a misbehaving proxy, a broken
// server) reach the callers as errors they retry; none ends the process.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "pkg/base/format.h"
#include "pkg/cluster/informer.h"
#include "pkg/cluster/objects.h"
#include "pkg/cluster/rest_client.h"
#include "pkg/cluster/scripted_http_server.h"
#include "pkg/cluster/wire.h"
#include "tests/fakes/wait.h"

namespace corvane::cluster {
namespace {

using namespace std::chrono_literals;

// Valid JSON whose kind is not a text, so code that reads kind as a string without checking its
// type would trip over it.
const std::string kStatusKindNumber = R"({"kind":1,"code":500,"message":"boom"})";

// A well-formed Status supplies its own reason and message. For the other bodies the reason
// follows from the HTTP code, as 500 gives InternalError and 503 ServiceUnavailable, while 502 and
// 302 give Unknown.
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
    // The code is that of the HTTP answer, even where the body gives its code as the text "503".
    EXPECT_EQ(err.code(), c.code);
    EXPECT_EQ(err.reason(), c.reason);
    EXPECT_NE(err.message().find(c.message), std::string::npos) << err.message();
  }
}

std::string WatchAnswer(const std::string& lines) {
  // Without a Content-Length the body ends where the connection closes, so a case can stop a watch
  // in the middle of a line.
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n" + lines;
}

// Every request through the real client against a server that answers
// with the case's raw bytes: each gives an error, of the answer's HTTP code
// where it has one.
TEST(MalformedAnswerTest, EachIsAnErrorOfTheRequest) {
  // A complete object of 76 bytes, which the cases spoil in different ways. Its first 30
  // characters stop inside the key "metadata", and the case that announces a Content-Length of 500
  // sends only these 76.
  const std::string pv =
      R"({"kind":"PersistentVolume","metadata":{"name":"pv-1","resourceVersion":"3"}})";
  struct {
    const char* name;
    const char* verb;  // "get" (decoded as a PersistentVolume), "watch"
    std::string answer;
    // The ERROR event wants 500 although it arrives in an answer of HTTP 200: there the code comes
    // from the event, not from the status line.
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
      {"watch line not an object", "watch", WatchAnswer("[]\n"), 0},
      {"watch ERROR without a Status", "watch",
       WatchAnswer(R"({"type":"ERROR","object":{"code":"x"}})" "\n"), 500},
      {"watch ends mid-line", "watch",
       WatchAnswer(R"({"type":"ADDED","object":)" + pv + "}\n" + R"({"type":"MOD)"), 0},
      {"watch answer not JSON at all", "watch", WatchAnswer("<html>proxy error</html>\n"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives the same bytes to every request, so a client that tried again would meet the same
    // fault.
    scriptedHttpServer server([&](const std::string&, int) { return c.answer; });
    RestConfig cfg;
    cfg.host = server.url();
    ClientPtr client;
    // The timeouts bound each case, so that an answer the client keeps waiting on fails the test
    // instead of hanging it.
    ASSERT_FALSE(NewClient(cfg, {.requestTimeout = 5s, .connectTimeout = 5s}, &client));
    base::Error err;
    // verb is a char pointer; the string_view makes this compare the text and not the address.
    if (std::string_view(c.verb) == "get") {
      std::string out;
      err = client->Get(kPersistentVolumes, "", "pv-1", &out);
      std::shared_ptr<PersistentVolume> decoded;
      // A 200 answer with a bad body may be refused by Get or only by the decoding; either one
      // counts as the request's error.
      if (!err) err = PersistentVolume::FromJson(out, &decoded);
    } else {
      err = client->Watch(kPersistentVolumes, "", {}, base::Context::Background(),
                          [](const WatchEvent&) { return true; });
    }
    ASSERT_TRUE(err);
    // Looks for an HTTP error within err; the cases with code 0 expect that there is none.
    EXPECT_EQ(err.Find(base::kHttpDomain).code(), c.code) << err.message();
  }
}

// The items are pasted in as raw JSON, so several would need commas between them and an empty
// string gives an empty list.
std::string ListAnswer(const std::string& rv, const std::string& items) {
  return scriptedHttpServer::Answer(
      200, R"({"kind":"PersistentVolumeList","metadata":{"resourceVersion":")" + rv +
               R"("},"items":[)" + items + "]}");
}

// %q adds the quotes, so name and version are passed bare; plain names such as pv-a come out as
// valid JSON strings.
std::string PvJson(const std::string& name, const std::string& rv) {
  return base::Sprintf(R"({"kind":"PersistentVolume","metadata":{"name":%q,"resourceVersion":%q}})",
                       name, rv);
}

// A watch cache facing a run of malformed answers retries each and ends up
// with every object; a watch that failed resumes from its version.
TEST(MalformedAnswerTest, WatchCacheRetriesUntilTheServerMends) {
  // Indexed by request number, so the order matters: entries 0 to 2 are bad lists, 3 is the good
  // one, 4 to 7 are failing watches and 8 delivers pv-b. A retry that listed again instead of
  // watching would take a watch's answer and shift all that follow.
  const std::vector<std::string> script = {
      // list
      scriptedHttpServer::Answer(500, kStatusKindNumber),
      scriptedHttpServer::Answer(200, R"({"metadata":{"resourceVersion":"5"},"items":"x"})"),
      scriptedHttpServer::Answer(200, "\"a list\""),
      ListAnswer("5", PvJson("pv-a", "5")),
      // watches from version 5
      WatchAnswer("7\n"),
      WatchAnswer(R"({"type":"ERROR","object":{"kind":1}})" "\n"),
      WatchAnswer(R"({"type":"ADDED","object":{"metadata":{"name":["pv-b"]}}})" "\n"),
      scriptedHttpServer::Answer(302, ""),
      WatchAnswer(R"({"type":"ADDED","object":)" + PvJson("pv-b", "6") + "}\n"),
  };
  scriptedHttpServer server([&](const std::string&, int i) {
    if (size_t(i) < script.size()) return script[size_t(i)];
    // A watch that ends at once without events; the cache may ask again until it is shut down, so
    // more requests than the script has can be recorded.
    return WatchAnswer("");  // quiet from here on
  });
  RestConfig cfg;
  cfg.host = server.url();
  ClientPtr client;
  ASSERT_FALSE(NewClient(cfg, {.requestTimeout = 5s, .connectTimeout = 5s}, &client));
  // Seven failures come before pv-b, so the delays between retries are kept to a few milliseconds.
  InformerFactoryPtr factory =
      NewInformerFactory(client, {.initialBackoff = 1ms, .maxBackoff = 5ms});
  Informer& pvs = factory->PersistentVolumes();
  factory->Start();

  // Declared outside the lambda because the outcome is asserted after the wait.
  bool haveB = false;
  fakes::Eventually([&] {
    ObjectPtr obj;
    pvs.GetStore().GetByKey("pv-b", &obj, &haveB);
    return haveB;
  });
  factory->Shutdown();
  // Asserted only after Shutdown, because a failed ASSERT leaves the test at once and would skip
  // it.
  ASSERT_TRUE(haveB);
  ObjectPtr a;
  bool haveA = false;
  pvs.GetStore().GetByKey("pv-a", &a, &haveA);
  // pv-a came only from the listing, so finding it shows that the failed watches did not empty the
  // store.
  EXPECT_TRUE(haveA);
  // Four listings; every watch after them resumed from version 5.
  auto requests = server.requests();
  // Must be an ASSERT: the loop below indexes requests up to the script's size.
  ASSERT_GE(requests.size(), script.size());
  for (size_t i = 0; i < script.size(); ++i) {
    SCOPED_TRACE(requests[i]);
    bool watch = requests[i].find("watch=") != std::string::npos;
    EXPECT_EQ(watch, i >= 4);
    if (watch) {
      // The ampersand keeps versions such as 50 from matching. Request 8 also asks from 5, since
      // version 6 arrives only in its answer; later watches are not checked.
      EXPECT_NE(requests[i].find("resourceVersion=5&"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace corvane::cluster
