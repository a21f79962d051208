#include "pkg/kubeapi/rest_client.h"

#include <curl/curl.h>
#include <simdjson.h>

#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "pkg/base/format.h"
#include "pkg/base/mutex.h"
#include "pkg/kubeapi/credentials.h"
#include "pkg/kubeapi/rate_limiter.h"
#include "pkg/kubeapi/transport.h"
#include "pkg/log/log.h"

namespace corvane::kube {

// ParseWatchLine reusing a parser and a padded buffer across the lines of one
// stream (wire.cc).
base::Error ParseWatchLine(std::string_view line, WatchEvent* ev, bool* skip,
                           simdjson::ondemand::parser* parser, std::string* padded);

namespace {

constexpr std::string_view kJsonAccept = "application/json";

// The path of a resource collection or object.
std::string ResourcePath(const Resource& r, std::string_view ns, std::string_view name) {
  auto escape = [](std::string_view s) {
    char* e = curl_easy_escape(nullptr, s.data(), int(s.size()));
    std::string out(e ? e : "");
    curl_free(e);
    return out;
  };
  std::string path = r.group.empty()
                         ? "/api/" + std::string(r.version)
                         : "/apis/" + std::string(r.group) + "/" + std::string(r.version);
  if (r.namespaced && !ns.empty()) path += "/namespaces/" + escape(ns);
  path += "/" + std::string(r.plural);
  if (!name.empty()) path += "/" + escape(name);
  return path;
}

std::string QueryEscape(std::string_view s) {
  char* e = curl_easy_escape(nullptr, s.data(), int(s.size()));
  std::string out(e ? e : "");
  curl_free(e);
  return out;
}

struct response {
  long code = 0;
  std::string body;
  std::string retryAfter;
};

size_t CollectBody(char* data, size_t size, size_t n, void* user) {
  static_cast<response*>(user)->body.append(data, size * n);
  return size * n;
}

size_t CollectHeader(char* data, size_t size, size_t n, void* user) {
  std::string_view line(data, size * n);
  constexpr std::string_view kRetry = "retry-after:";
  if (line.size() > kRetry.size()) {
    bool match = true;
    for (size_t i = 0; i < kRetry.size() && match; ++i) match = std::tolower(line[i]) == kRetry[i];
    if (match) {
      std::string v(line.substr(kRetry.size()));
      size_t b = v.find_first_not_of(" \t"), e = v.find_last_not_of(" \t\r\n");
      static_cast<response*>(user)->retryAfter =
          b == std::string::npos ? "" : v.substr(b, e - b + 1);
    }
  }
  return size * n;
}

// The longest event a watch stream may bring, in either encoding.
constexpr size_t kMaxWatchEvent = 64u << 20;

// The state of one watch stream while its bytes come in: JSON lines, or
// protobuf frames when the answer says so.
struct watchStream {
  const std::function<bool(const WatchEvent&)>* onEvent = nullptr;
  std::string errorBody;  // the body of an answer other than 2xx
  std::string pending;    // bytes of an incomplete line
  base::Error err;        // first failure met in the stream
  bool stopped = false;   // the handler asked to stop
  simdjson::ondemand::parser parser;
  std::string padded;
  bool protobuf = false;  // the answer is in protobuf: frames, not lines
  WatchFrameSplitter frames{kMaxWatchEvent};
  WatchEvent ev;          // reused across events

  // Hands one event to the handler; false stops the stream. Nothing may be
  // thrown through curl's frames: a fault ends the stream as its error.
  bool Deliver() try {
    if (!(*onEvent)(ev)) {
      stopped = true;
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    err = base::Errorf("handling a watch event: %s", e.what());
    return false;
  }

  // Handles one complete line; false stops the stream.
  bool Line(std::string_view line) {
    bool skip = false;
    if ((err = ParseWatchLine(line, &ev, &skip, &parser, &padded))) return false;
    return skip || Deliver();
  }

  bool Frame(std::string_view frame) {
    if ((err = ParseWatchFrame(frame, &ev))) return false;
    return Deliver();
  }

  // Whether bytes of an incomplete event are held.
  bool Partial() const { return !pending.empty() || frames.Partial(); }

  // Takes the next bytes of an answer with status `code`; false stops the
  // stream.
  bool Feed(std::string_view chunk, long code) {
    if (code < 200 || code > 299) {
      if (errorBody.size() < (1 << 16)) errorBody.append(chunk);
      return true;
    }
    if (protobuf) {
      bool stop = false;
      if (auto e = frames.Feed(chunk, [this](std::string_view f) { return Frame(f); }, &stop)) {
        err = e;
        return false;
      }
      return !stop;
    }
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        pending.append(chunk);
        if (pending.size() > kMaxWatchEvent) {
          err = base::Error::New("watch event larger than 64 MiB");
          return false;
        }
        break;
      }
      bool ok;
      if (pending.empty()) {
        ok = Line(chunk.substr(0, nl));
      } else {
        pending.append(chunk.substr(0, nl));
        std::string line = std::move(pending);
        pending.clear();
        ok = Line(line);
      }
      if (!ok) return false;
      chunk.remove_prefix(nl + 1);
    }
    return true;
  }
};

class restClient : public Client {
 public:
  restClient(RestConfig config, ClientOptions options)
      : config_(std::move(config)),
        options_(options),
        clock_(options.clock ? *options.clock : base::RealClock()),
        limiter_(config_.qps, config_.burst, clock_) {
    while (!config_.host.empty() && config_.host.back() == '/') config_.host.pop_back();
    if (config_.exec) {
      creds_ = std::make_unique<ExecSource>(*config_.exec, config_.host, config_.caData, clock_);
    } else if (!config_.bearerTokenFile.empty()) {
      creds_ = std::make_unique<TokenFileSource>(config_.bearerTokenFile, config_.bearerToken);
    }
  }

  ~restClient() override {
    transport_.reset();  // its transfers may point at connectToList_
    curl_slist_free_all(connectToList_);
  }

  base::Error Init() {
    if (config_.host.rfind("https://", 0) != 0 && config_.host.rfind("http://", 0) != 0)
      return base::Errorf("API server address %q is not an http(s) URL", config_.host);
    if (!config_.tlsServerName.empty()) {
      // Verify the certificate for tlsServerName while connecting to the
      // configured host: the URL names the server name and curl is told
      // where that name really lives.
      CURLU* u = curl_url();
      char *host = nullptr, *port = nullptr;
      if (curl_url_set(u, CURLUPART_URL, config_.host.c_str(), 0) != CURLUE_OK ||
          curl_url_get(u, CURLUPART_HOST, &host, 0) != CURLUE_OK ||
          curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK) {
        curl_free(host);
        curl_free(port);
        curl_url_cleanup(u);
        return base::Errorf("API server address %q is not a valid URL", config_.host);
      }
      connectTo_ = config_.tlsServerName + ":" + port + ":" + host + ":" + port;
      connectToList_ = curl_slist_append(nullptr, connectTo_.c_str());
      curl_url_set(u, CURLUPART_HOST, config_.tlsServerName.c_str(), 0);
      char* url = nullptr;
      curl_url_get(u, CURLUPART_URL, &url, 0);
      urlBase_ = url;
      while (!urlBase_.empty() && urlBase_.back() == '/') urlBase_.pop_back();
      curl_free(url);
      curl_free(host);
      curl_free(port);
      curl_url_cleanup(u);
    } else {
      urlBase_ = config_.host;
    }
    Transport::Options t;
    t.clock = &clock_;
    t.readIdleTimeout = options_.readIdleTimeout;
    t.pingTimeout = options_.pingTimeout;
    t.tcpUserTimeout =
        std::chrono::duration_cast<std::chrono::milliseconds>(options_.tcpUserTimeout);
    // The health check asks for /healthz as any request would, so that it
    // can share the requests' connection; any answer shows the connection
    // alive.
    t.configureHealthCheck = [this](CURL* h) {
      Credential cred;
      {
        base::MutexLock lock(mu_);
        cred = lastCredential_;
      }
      curl_slist* headers = nullptr;
      Configure(h, urlBase_ + "/healthz", "GET", {}, {}, kJsonAccept, cred, &headers,
                /*watch=*/false);
      return headers;
    };
    transport_ = std::make_unique<Transport>(std::move(t));
    return {};
  }

  base::Error Get(const base::Context& ctx, const Resource& r, std::string_view ns,
                  std::string_view name, std::string* out) override {
    if (name.empty()) return base::Error::New("get: resource name may not be empty");
    return Do(ctx, "GET", ResourcePath(r, ns, name), {}, {}, out);
  }

  base::Error List(const base::Context& ctx, const Resource& r, std::string_view ns,
                   const ListOptions& opts, std::string* out) override {
    std::string q;
    auto add = [&](std::string_view k, std::string_view v) {
      q += (q.empty() ? "?" : "&") + std::string(k) + "=" + QueryEscape(v);
    };
    if (opts.limit > 0) add("limit", std::to_string(opts.limit));
    if (!opts.continueToken.empty()) add("continue", opts.continueToken);
    if (!opts.resourceVersion.empty()) add("resourceVersion", opts.resourceVersion);
    return Do(ctx, "GET", ResourcePath(r, ns, {}) + q, {}, {}, out);
  }

  base::Error Create(const base::Context& ctx, const Resource& r, std::string_view ns,
                     std::string_view body, std::string* out) override {
    return Do(ctx, "POST", ResourcePath(r, ns, {}), "application/json", body, out);
  }

  base::Error Patch(const base::Context& ctx, const Resource& r, std::string_view ns,
                    std::string_view name, std::string_view patchType, std::string_view body,
                    std::string* out) override {
    if (name.empty()) return base::Error::New("patch: resource name may not be empty");
    return Do(ctx, "PATCH", ResourcePath(r, ns, name), patchType, body, out);
  }

  base::Error Watch(const Resource& r, std::string_view ns, const WatchOptions& opts,
                    const base::Context& ctx,
                    const std::function<bool(const WatchEvent&)>& onEvent) override {
    std::string path = ResourcePath(r, ns, {}) + "?watch=1";
    if (!opts.resourceVersion.empty())
      path += "&resourceVersion=" + QueryEscape(opts.resourceVersion);
    if (opts.timeoutSeconds > 0) path += "&timeoutSeconds=" + std::to_string(opts.timeoutSeconds);
    if (opts.allowBookmarks) path += "&allowWatchBookmarks=true";
    if (opts.sendInitialEvents) path += "&sendInitialEvents=true&resourceVersionMatch=NotOlderThan";
    const std::string url = urlBase_ + path;
    auto readIdle = std::chrono::duration_cast<std::chrono::seconds>(options_.watchReadIdleTimeout);

    const std::string_view accept = opts.protobuf ? kProtobufWatchAccept : kJsonAccept;
    return Send(ctx, "GET", url, {}, {}, accept, /*watch=*/true, [&](attempt& a) -> base::Error {
      CURL* h = a.easy.get();
      if (opts.ownConnection)
        curl_easy_setopt(h, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
      if (opts.allowBookmarks && readIdle.count() > 0) {
        // The server sends a bookmark at least every minute: a stream that
        // brings nothing for longer has lost its connection, even when the
        // kernel cannot tell.
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, long(readIdle.count()));
      } else if (opts.timeoutSeconds > 0) {
        // A stream silent for far longer than the server promised is dead.
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, long(opts.timeoutSeconds + 60));
      }

      // The handler runs here, on the caller's thread, never on the
      // transport's.
      auto [streamCtx, stop] = base::Context::WithCancel(ctx);
      const Connection connection = opts.ownConnection ? Connection::kOwn : Connection::kShared;
      TransferPtr t = transport_->Submit(std::move(a.easy), /*streamed=*/true, connection);
      watchStream stream;
      stream.onEvent = &onEvent;
      std::string chunk;
      bool first = true;
      while (t->Read(streamCtx, &chunk)) {
        if (first) {
          // The answer's type decides how the stream is read, whatever was
          // asked for: a server may answer JSON to a watch that prefers
          // protobuf.
          first = false;
          stream.protobuf = IsProtobufContentType(t->contentType());
        }
        if (!stream.Feed(chunk, t->responseCode())) {
          stop();
          break;
        }
      }
      CURLcode rc = t->Wait(streamCtx);
      stop();
      long code = t->responseCode();

      if (stream.stopped) return {};
      if (stream.err) return stream.err;
      if (auto err = ctx.Err()) return err;
      if (rc == CURLE_OPERATION_TIMEDOUT && opts.allowBookmarks && readIdle.count() > 0)
        return base::Errorf("watch %q got nothing, not even a bookmark, for %s: the connection "
                            "is taken for dead",
                            url, base::FormatDuration(options_.watchReadIdleTimeout));
      if (rc == CURLE_WRITE_ERROR)
        return base::Errorf("watch %q: its handler fell too far behind the stream", url);
      if (rc != CURLE_OK) return TransportError("GET", url, rc, a.errbuf, *t);
      if (code == 401 && a.mayRenewCredentials) {
        a.next = attempt::kRenewCredentials;
        return {};
      }
      if (code < 200 || code > 299) return StatusError(code, stream.errorBody);
      if (stream.Partial())
        return base::Error::New("watch stream ended in the middle of an event");
      return {};
    });
  }

 private:
  base::Error Credentials(Credential* cred) {
    if (creds_) {
      if (auto err = creds_->Get(cred)) return base::Errorf("getting credentials: %w", err);
    } else {
      cred->token = config_.bearerToken;
    }
    base::MutexLock lock(mu_);
    lastCredential_ = *cred;
    return {};
  }

  base::Error Do(const base::Context& ctx, const char* method, const std::string& path,
                 std::string_view contentType, std::string_view body, std::string* out) {
    const std::string url = urlBase_ + path;
    int retries = 0;
    return Send(ctx, method, url, contentType, body, kJsonAccept, /*watch=*/false,
                [&](attempt& a) -> base::Error {
      CURL* h = a.easy.get();
      response resp;
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &CollectBody);
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &resp);
      curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &CollectHeader);
      curl_easy_setopt(h, CURLOPT_HEADERDATA, &resp);
      // The transport writes into resp and a.errbuf until the transfer ends.
      TransferPtr t = transport_->Submit(std::move(a.easy), /*streamed=*/false);
      CURLcode rc = t->Wait(ctx);
      resp.code = t->responseCode();

      if (auto err = ctx.Err()) return err;
      if (rc != CURLE_OK) return TransportError(method, url, rc, a.errbuf, *t);
      if (resp.code == 401 && a.mayRenewCredentials) {
        a.next = attempt::kRenewCredentials;
        return {};
      }
      if (resp.code == 429 && !resp.retryAfter.empty() && retries < options_.maxRetries) {
        // The server did not take the request and says when to come back.
        long secs = std::strtol(resp.retryAfter.c_str(), nullptr, 10);
        secs = std::clamp(secs, 1L, 60L);
        ++retries;
        CLOG_V_INFO(4, "Got a Retry-After %ds response for attempt %d to %s", secs, retries, url);
        // The wait ends with the context: whoever stops the caller does
        // not wait out the server's pause.
        if (clock_.Sleep(ctx, std::chrono::seconds(secs))) return ctx.Err();
        a.next = attempt::kAgain;
        return {};
      }
      if (resp.code < 200 || resp.code > 299) return StatusError(resp.code, resp.body);
      if (out) *out = std::move(resp.body);
      return {};
    });
  }

  // One attempt at a request, as Send hands it to the kind of request.
  struct attempt {
    EasyHandle easy;                     // configured for the request; the attempt submits it
    char errbuf[CURL_ERROR_SIZE] = {0};  // curl's own word on a failed transfer
    // An answer 401 earns fresh credentials and one more attempt.
    bool mayRenewCredentials = false;
    // Set by the attempt that wants another.
    enum { kSettled, kRenewCredentials, kAgain } next = kSettled;
  };

  // Sends a request in attempts until one settles it. Each waits for the
  // rate limiter, takes the credentials afresh and configures a new handle
  // for `url`; `run` adds what its kind of request needs, submits the
  // handle, waits for the transfer to end and judges the answer. An answer
  // 401 means the credentials may have rotated: they are dropped and the
  // request is tried once more.
  base::Error Send(const base::Context& ctx, const char* method, const std::string& url,
                   std::string_view contentType, std::string_view body, std::string_view accept,
                   bool watch, const std::function<base::Error(attempt&)>& run) {
    bool retried401 = false;
    for (;;) {
      if (auto err = limiter_.Wait(ctx)) return err;
      Credential cred;
      if (auto err = Credentials(&cred)) return err;
      attempt a;
      a.easy = transport_->NewEasyHandle();
      if (!a.easy) return base::Error::New("cannot make a curl handle");
      curl_slist* headers = nullptr;
      Configure(a.easy.get(), url, method, contentType, body, accept, cred, &headers, watch);
      curl_easy_setopt(a.easy.get(), CURLOPT_ERRORBUFFER, a.errbuf);
      a.mayRenewCredentials = creds_ && !retried401;
      base::Error err = run(a);
      // The transfer has ended: nothing reads the headers any more.
      curl_slist_free_all(headers);
      if (err || a.next == attempt::kSettled) return err;
      if (a.next == attempt::kRenewCredentials) {
        creds_->Invalidate();
        retried401 = true;
      }
    }
  }

  base::Error TransportError(const char* method, const std::string& url, CURLcode rc,
                             const char* errbuf, const Transfer& t) const {
    std::string detail = errbuf && *errbuf ? errbuf : curl_easy_strerror(rc);
    if (t.connectionFoundDead())
      detail = base::Sprintf("connection closed after it went silent and did not answer a health "
                             "check within %s (%s)",
                             base::FormatDuration(options_.pingTimeout), detail);
    std::string m = method;
    for (size_t i = 1; i < m.size(); ++i) m[i] = char(std::tolower(m[i]));
    return base::Errorf("%s %q: %s", m, url, detail);
  }

  void Configure(CURL* h, const std::string& url, const char* method, std::string_view contentType,
                 std::string_view body, std::string_view accept, const Credential& cred,
                 curl_slist** headers, bool watch) {
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https,http");
    curl_easy_setopt(h, CURLOPT_USERAGENT,
                     config_.userAgent.empty() ? nullptr : config_.userAgent.c_str());
    // Answers in every encoding curl knows, gzip included; but watches
    // uncompressed: kube-apiserver compresses the stream of a streamed
    // listing (sendInitialEvents) when asked, and this libcurl's decoder
    // fails on it after the first event ("Failed writing received data",
    // curl's own command line too).
    if (!watch) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    // The kernel's probes find a peer that vanished (though not a path
    // that still acknowledges and forwards nothing: see the transport).
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 30L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(options_.connectTimeout.count() / 1000000));
    if (!watch)
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(options_.requestTimeout.count() / 1000000));
    if (connectToList_) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectToList_);

    if (config_.insecure) {
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    } else {
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
      if (!config_.caData.empty()) {
        curl_blob ca{const_cast<char*>(config_.caData.data()), config_.caData.size(),
                     CURL_BLOB_COPY};
        curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca);
        // Only the configured CA vouches for the server: not the system's
        // CA file or directory that curl would consult besides the blob.
        curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
      }
    }
    const std::string& certData = cred.certData.empty() ? config_.certData : cred.certData;
    const std::string& keyData = cred.certData.empty() ? config_.keyData : cred.keyData;
    if (!certData.empty()) {
      curl_blob cert{const_cast<char*>(certData.data()), certData.size(), CURL_BLOB_COPY};
      curl_blob key{const_cast<char*>(keyData.data()), keyData.size(), CURL_BLOB_COPY};
      curl_easy_setopt(h, CURLOPT_SSLCERT_BLOB, &cert);
      curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
      curl_easy_setopt(h, CURLOPT_SSLKEY_BLOB, &key);
      curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
    }
    if (!config_.proxyUrl.empty()) curl_easy_setopt(h, CURLOPT_PROXY, config_.proxyUrl.c_str());

    const std::string acceptHeader = "Accept: " + std::string(accept);
    *headers = curl_slist_append(*headers, acceptHeader.c_str());
    if (!cred.token.empty()) {
      std::string auth = "Authorization: Bearer " + cred.token;
      *headers = curl_slist_append(*headers, auth.c_str());
    } else if (!config_.username.empty() || !config_.password.empty()) {
      curl_easy_setopt(h, CURLOPT_HTTPAUTH, long(CURLAUTH_BASIC));
      curl_easy_setopt(h, CURLOPT_USERNAME, config_.username.c_str());
      curl_easy_setopt(h, CURLOPT_PASSWORD, config_.password.c_str());
    }
    if (!contentType.empty()) {
      std::string ct = "Content-Type: " + std::string(contentType);
      *headers = curl_slist_append(*headers, ct.c_str());
    }
    *headers = curl_slist_append(*headers, "Expect:");  // no 100-continue round trip
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, *headers);

    if (std::string_view(method) == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
      curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, std::string(body).c_str());
    }
  }

  // Constant after construction.
  RestConfig config_;
  const ClientOptions options_;
  base::Clock& clock_;
  std::string urlBase_;
  std::string connectTo_;
  curl_slist* connectToList_ = nullptr;
  std::unique_ptr<CredentialSource> creds_;
  TokenBucket limiter_;
  TransportPtr transport_;  // set by Init
  // State below is protected by mu_.
  base::Mutex mu_;
  Credential lastCredential_ GUARDED_BY(mu_);  // of the latest request, for the health check
};

}  // namespace

base::Error NewClient(const RestConfig& config, ClientPtr* out) {
  return NewClient(config, ClientOptions{}, out);
}

base::Error NewClient(const RestConfig& config, const ClientOptions& options, ClientPtr* out) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (config.host.empty()) return base::Error::New("no API server address configured");
  auto c = std::make_shared<restClient>(config, options);
  if (auto err = c->Init()) return err;
  *out = std::move(c);
  return {};
}

}  // namespace corvane::kube
