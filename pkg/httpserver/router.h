// Router is the request table of the diagnostics HTTP server: it maps a
// request path to the handler that answers it, for any method, and answers
// every other path with 404 and the body "404 page not found".
//
// A path ending in "/" also takes every path below it ("/debug/" answers
// "/debug/vars"), and the longest such path wins; any other path takes only
// itself. HttpRequest and HttpResponse keep handlers free of the HTTP
// library, so they can be driven directly in tests.
//
// Router is thread-safe: handlers may be added while requests are served.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/mutex.h"

namespace corvane::httpserver {

// Orders header names without regard to case, as HTTP compares them.
struct HeaderNameLess {
  bool operator()(std::string_view a, std::string_view b) const;
  using is_transparent = void;
};

struct HttpRequest {
  std::string method;  // "GET", "HEAD", ...
  std::string path;    // decoded, without the query
  std::multimap<std::string, std::string, HeaderNameLess> headers;

  // The first value of header `name` (any case), "" when absent.
  std::string Header(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Replaces every value of header `name` (any case) with `value`.
  void SetHeader(std::string_view name, std::string value);
  // The first value of header `name` (any case), "" when absent.
  std::string Header(std::string_view name) const;
};

using HttpHandler = std::function<void(const HttpRequest&, HttpResponse&)>;

inline constexpr std::string_view kNotFoundBody = "404 page not found";

// Checks that `path` is a path the router can take: not empty and starting
// with "/".
base::Error CheckRouterPath(std::string_view path);

class Router {
 public:
  // Registers `handler` for `path`. Fails when the path is not one the
  // router can take (CheckRouterPath) or already has a handler.
  base::Error Handle(std::string_view path, HttpHandler handler) EXCLUDES(mu_);

  // Answers `req` with the handler of its path, or with 404.
  void ServeHttp(const HttpRequest& req, HttpResponse& resp) const EXCLUDES(mu_);

 private:
  // Handlers are shared so a request runs its handler without holding mu_.
  mutable base::SharedMutex mu_;
  std::map<std::string, std::shared_ptr<const HttpHandler>, std::less<>> handlers_
      GUARDED_BY(mu_);
};

// Writes the plain-text 404 answer into `resp`.
void NotFound(HttpResponse& resp);

}  // namespace corvane::httpserver
