/*
 * Matches request paths to registered handlers and compares header names without regard to letter
 * case. Handle checks a path and stores its handler under the writer lock. ServeHttp looks the
 * path up under the reader lock, first exactly and then by longest subtree, and calls the handler
 * once the lock is released. A path that matches nothing goes to NotFound, which overwrites the
 * response's status, headers and body.
 */
#include "pkg/httpserver/router.h"

#include <algorithm>
#include <cctype>

#include "pkg/base/format.h"

namespace corvane::httpserver {

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

}  // namespace

bool HeaderNameLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(
      a.begin(), a.end(), b.begin(), b.end(),
      [](unsigned char x, unsigned char y) { return std::tolower(x) < std::tolower(y); });
}

std::string HttpRequest::Header(std::string_view name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

void HttpResponse::SetHeader(std::string_view name, std::string value) {
  // Erasing first leaves one entry for the name, now last in the vector, even if a handler had
  // pushed duplicates into headers directly.
  std::erase_if(headers, [&](const auto& h) { return EqualFold(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualFold(key, name)) return value;
  }
  return {};
}

base::Error CheckRouterPath(std::string_view path) {
  if (path.empty()) return base::Error::New("invalid HTTP path \"\": the path is empty");
  if (path.front() != '/') {
    return base::Errorf("invalid HTTP path %q: the path must begin with \"/\"", path);
  }
  return {};
}

base::Error Router::Handle(std::string_view path, HttpHandler handler) {
  if (auto err = CheckRouterPath(path)) return err;
  if (!handler) return base::Errorf("no handler given for HTTP path %q", path);
  base::WriterMutexLock lock(mu_);
  // For a duplicate path try_emplace leaves the first handler in place.
  auto [it, inserted] = handlers_.try_emplace(
      std::string(path), std::make_shared<const HttpHandler>(std::move(handler)));
  if (!inserted) return base::Errorf("HTTP path %q has a handler already", path);
  return {};
}

void Router::ServeHttp(const HttpRequest& req, HttpResponse& resp) const {
  // Declared outside the lock's scope so that a handler may itself call Handle on this router
  // without deadlocking on mu_.
  std::shared_ptr<const HttpHandler> handler;
  {
    base::ReaderMutexLock lock(mu_);
    if (auto it = handlers_.find(req.path); it != handlers_.end()) {
      handler = it->second;
    } else {
      // The longest registered subtree ("/x/") that holds the path.
      size_t best = 0;
      for (const auto& [pattern, h] : handlers_) {
        // back() needs a non-empty pattern, which CheckRouterPath ensures. For "/debug/deep/x",
        // "/debug/" (7 characters) loses to "/debug/deep/" (12).
        if (pattern.back() == '/' && pattern.size() > best && req.path.starts_with(pattern)) {
          best = pattern.size();
          handler = h;
        }
      }
    }
  }
  if (!handler) {
    NotFound(resp);
    return;
  }
  (*handler)(req, resp);
}

void NotFound(HttpResponse& resp) {
  resp.status = 404;
  resp.headers.clear();
  resp.SetHeader("Content-Type", "text/plain; charset=utf-8");
  resp.SetHeader("X-Content-Type-Options", "nosniff");
  resp.body = std::string(kNotFoundBody);
}

}  // namespace corvane::httpserver
