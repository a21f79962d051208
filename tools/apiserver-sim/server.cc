/*
 * Serves a small part of the Kubernetes API over HTTPS, with the objects themselves kept by a
 * Store. Start must succeed before Serve, which blocks until another thread calls Stop. A request
 * enters at Handle and goes through Dispatch, which checks credentials, sorts out admin and
 * discovery paths, turns the rest into a Route, applies injected faults and passes it to HandleApi
 * or HandleWatch. A watch keeps its worker thread and streams from the store through a cursor
 * until its deadline, a close, an expiry or a failed write. Requests other than health checks and
 * admin calls go to a log guarded by log_mu_.
 */
#include "tools/apiserver-sim/server.h"

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <strings.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "pkg/base/base64.h"
#include "pkg/base/format.h"
#include "pkg/log/log.h"

namespace corvane::sim {

namespace {

using json = nlohmann::json;

const char kJson[] = "application/json";

void SendJson(httplib::Response& res, int code, const std::string& body) {
  res.status = code;
  res.set_content(body, kJson);
}

// A wait given by the caller wins; otherwise 429 and 503 carry one second. So 500 with 5 sends
// "5", 429 with 0 sends "1", and 500 with 0 sends no header. An ok status goes out as 200.
void SendStatus(httplib::Response& res, const ApiStatus& st, int retry_after_seconds = 0) {
  if (retry_after_seconds > 0) {
    res.set_header("Retry-After", std::to_string(retry_after_seconds));
  } else if (st.code() == 429 || st.code() == 503) {
    res.set_header("Retry-After", "1");
  }
  SendJson(res, st.ok() ? 200 : st.code(), st.ToJson().dump());
}

// Empty segments are dropped, so leading, trailing and doubled slashes do not matter:
// "/api//v1/namespaces/" gives api, v1, namespaces.
std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

std::string Query(const httplib::Request& req) {
  auto q = req.target.find('?');
  return q == std::string::npos ? "" : req.target.substr(q + 1);
}

// A boolean query parameter as the real server reads it: present and
// anything but "0" or "false" (in any case) is true, so "True" from the
// Python client and an empty value count too.
bool TrueParam(const httplib::Request& req, const char* key) {
  if (!req.has_param(key)) return false;
  auto v = req.get_param_value(key);
  return v != "0" && strcasecmp(v.c_str(), "false") != 0;
}

std::string ApiVersions(const std::string& host_port) {
  json j = {{"kind", "APIVersions"},
            {"versions", {"v1"}},
            {"serverAddressByClientCIDRs",
             {{{"clientCIDR", "0.0.0.0/0"}, {"serverAddress", host_port}}}}};
  return j.dump();
}

json GroupJson(const std::string& group) {
  json version = {{"groupVersion", group + "/v1"}, {"version", "v1"}};
  return {{"name", group}, {"versions", {version}}, {"preferredVersion", version}};
}

std::string ResourceList(std::string_view group) {
  json resources = json::array();
  for (const auto& r : Resources()) {
    if (r.group != group) continue;
    json item = {{"name", r.name},
                 {"singularName", r.singular},
                 {"namespaced", r.namespaced},
                 {"kind", r.kind},
                 {"verbs", {"create", "delete", "get", "list", "patch", "update", "watch"}}};
    if (!r.short_names.empty()) item["shortNames"] = r.short_names;
    resources.push_back(item);
    if (r.has_status) {
      resources.push_back({{"name", std::string(r.name) + "/status"},
                           {"singularName", ""},
                           {"namespaced", r.namespaced},
                           {"kind", r.kind},
                           {"verbs", {"get", "patch", "update"}}});
    }
  }
  json j = {{"kind", "APIResourceList"},
            {"apiVersion", "v1"},
            {"groupVersion", group.empty() ? "v1" : std::string(group) + "/v1"},
            {"resources", resources}};
  return j.dump();
}

// An explicit fieldManager parameter wins; otherwise the User-Agent up to its first slash is used:
// "kubectl/v1.32.0 (linux/amd64)" gives "kubectl". Without a slash, find returns npos and substr
// keeps the whole text.
std::string FieldManager(const httplib::Request& req) {
  if (req.has_param("fieldManager")) return req.get_param_value("fieldManager");
  std::string agent = req.get_header_value("User-Agent");
  auto slash = agent.find('/');
  return agent.substr(0, slash);
}

// Verifies a client certificate against our CA, but lets the handshake
// through without one so that token clients work; the request decides.
int AcceptAnyPeer(int, X509_STORE_CTX*) { return 1; }

// A false result makes httplib's server invalid, which Start reports. The TLS context takes its
// own references to the certificate, the key and the CA, so they are freed at the end on success
// and failure alike; the free functions accept null.
bool LoadPemInto(SSL_CTX& ctx, const Credentials& c) {
  BIO* bio = BIO_new_mem_buf(c.server_cert_pem.data(), static_cast<int>(c.server_cert_pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  bio = BIO_new_mem_buf(c.server_key_pem.data(), static_cast<int>(c.server_key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  bio = BIO_new_mem_buf(c.ca_pem.data(), static_cast<int>(c.ca_pem.size()));
  X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  bool ok = cert != nullptr && key != nullptr && ca != nullptr &&
            SSL_CTX_use_certificate(&ctx, cert) == 1 && SSL_CTX_use_PrivateKey(&ctx, key) == 1 &&
            SSL_CTX_check_private_key(&ctx) == 1 &&
            X509_STORE_add_cert(SSL_CTX_get_cert_store(&ctx), ca) == 1;
  if (ok) {
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(ca)));
    SSL_CTX_set_client_CA_list(&ctx, names);
    // SSL_VERIFY_PEER asks for a certificate without demanding one, and the callback lets the
    // handshake go on after a failed check. OpenSSL keeps the verdict, which Authenticated reads
    // later.
    SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER, AcceptAnyPeer);
    SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(&ctx,
                        SSL_OP_NO_COMPRESSION | SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
    // OpenSSL refuses to resume a session of a server that asks for client
    // certificates unless sessions carry an id context; without one every
    // resumption attempt ends in an internal-error alert.
    static const unsigned char kSessionContext[] = "apiserver-sim";
    SSL_CTX_set_session_id_context(&ctx, kSessionContext, sizeof(kSessionContext) - 1);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  X509_free(ca);
  return ok;
}

// One event in a watch stream is one line, so `object_json` must hold no line break. The fixed
// text takes 22 characters and a type such as BOOKMARK 8, so the 32 extra bytes reserved cover
// both.
std::string WatchLine(const char* type, const std::string& object_json) {
  std::string line;
  line.reserve(object_json.size() + 32);
  line += "{\"type\":\"";
  line += type;
  line += "\",\"object\":";
  line += object_json;
  line += "}\n";
  return line;
}

}  // namespace

// Where an API request goes: the resource, its namespace, the object's
// name and subresource (both may be empty), and the verb.
struct Server::Route {
  const ResourceType* type = nullptr;
  // Empty for cluster-scoped resources, for namespaces themselves and for requests across all
  // namespaces.
  std::string ns;
  std::string name;
  std::string subresource;
  std::string verb;
};

// The store is built from the member, since the parameter has been moved from by then; options_
// must therefore be initialized before store_.
Server::Server(ServerOptions options) : options_(std::move(options)), store_(options_.store) {}

Server::~Server() { Stop(); }

// Prepares everything Serve needs, in an order that matters: the kubeconfigs need the URL, the URL
// needs the bound port, and the ready file comes last. After an error the object is not fit for
// Serve.
base::Error Server::Start() {
  if (auto err = LoadOrCreateCredentials(options_.dir, &credentials_); err) {
    return base::Error::Wrap(err, "preparing credentials: " + err.message());
  }
  // A ready file of an earlier run must not announce this one too early.
  ::unlink((options_.dir + "/ready").c_str());
  const Credentials& creds = credentials_;
  http_ = std::make_unique<httplib::SSLServer>(
      [&creds](SSL_CTX& ctx) { return LoadPemInto(ctx, creds); });
  if (!http_->is_valid())
    return base::Error::New("cannot set up TLS with the simulator's certificates");
  int threads = options_.threads;
  // httplib owns the pool it gets from this factory. A worker stays with its connection, and a
  // watch occupies it for as long as it runs, so `threads` limits the connections served at one
  // time.
  http_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  http_->set_keep_alive_max_count(1000);
  http_->set_keep_alive_timeout(10);
  http_->set_read_timeout(30, 0);
  http_->set_write_timeout(30, 0);
  // One handler serves the registered methods whatever the path, and Dispatch does the routing;
  // that way unknown paths also get a Status body and a log entry.
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); };
  http_->Get(".*", handler);
  http_->Post(".*", handler);
  http_->Put(".*", handler);
  http_->Patch(".*", handler);
  http_->Delete(".*", handler);
  http_->Options(".*", handler);

  if (options_.port == 0) {
    port_ = http_->bind_to_any_port(options_.host);
  } else {
    // bind_to_port returns a bool where bind_to_any_port returns the port or -1; both are brought
    // to one form here, so a single check finds the failure.
    port_ = http_->bind_to_port(options_.host, options_.port) ? options_.port : -1;
  }
  if (port_ <= 0) {
    return base::Error::New(base::Sprintf("cannot listen on %s:%d", options_.host, options_.port));
  }
  std::string host =
      options_.host.find(':') != std::string::npos ? "[" + options_.host + "]" : options_.host;
  url_ = base::Sprintf("https://%s:%d", host, port_);
  if (auto err = WriteKubeconfigs(); err) return err;
  // Written last, so whoever waits for this file finds the port bound and both kubeconfigs in
  // place.
  return WriteFileAtomically(options_.dir + "/ready", url_ + "\n", 0644);
}

base::Error Server::WriteKubeconfigs() {
  // The two files share this text and differ in the user's credentials. `user` is pasted under
  // "user:", so its lines need four spaces of indent and a line break at the end.
  auto kubeconfig = [&](const std::string& user) {
    return "apiVersion: v1\n"
           "kind: Config\n"
           "clusters:\n"
           "- name: apiserver-sim\n"
           "  cluster:\n"
           "    server: " +
           url_ +
           "\n"
           "    certificate-authority-data: " +
           base::Base64Encode(credentials_.ca_pem) +
           "\n"
           "contexts:\n"
           "- name: apiserver-sim\n"
           "  context:\n"
           "    cluster: apiserver-sim\n"
           "    user: apiserver-sim\n"
           "    namespace: default\n"
           "current-context: apiserver-sim\n"
           "users:\n"
           "- name: apiserver-sim\n"
           "  user:\n" +
           user;
  };
  if (auto err = WriteFileAtomically(options_.dir + "/kubeconfig",
                                     kubeconfig("    token: " + credentials_.token + "\n"), 0600);
      err) {
    return err;
  }
  return WriteFileAtomically(
      options_.dir + "/kubeconfig-cert",
      kubeconfig("    client-certificate-data: " +
                 base::Base64Encode(credentials_.client_cert_pem) +
                 "\n    client-key-data: " + base::Base64Encode(credentials_.client_key_pem) +
                 "\n"),
      0600);
}

void Server::Serve() {
  CLOG_INFOS("API server simulator listening", {"url", url_}, {"dir", options_.dir});
  http_->listen_after_bind();
}

// May be called from another thread while Serve runs, and is called again by the destructor. The
// store goes first because open watches wait in NextEvents on httplib's worker threads, which have
// to end before Serve can return. http_ is still null when Start failed on the credentials.
void Server::Stop() {
  store_.Shutdown();
  if (http_) http_->stop();
}

// An Authorization header decides alone: a wrong token or another scheme is refused even when the
// connection has a valid client certificate. The certificate counts for requests without the
// header.
bool Server::Authenticated(const httplib::Request& req) const {
  std::string auth = req.get_header_value("Authorization");
  if (!auth.empty()) {
    const std::string prefix = "Bearer ";
    if (auth.compare(0, prefix.size(), prefix) != 0) return false;
    std::string given = auth.substr(prefix.size());
    // The lengths must match first, since CRYPTO_memcmp reads given.size() bytes from both sides.
    // Its running time does not depend on where the bytes differ.
    return given.size() == credentials_.token.size() &&
           CRYPTO_memcmp(given.data(), credentials_.token.data(), given.size()) == 0;
  }
  // SSL_get_verify_result also reports X509_V_OK when the client sent no certificate, so the
  // presence of one is tested first. The get0 call lends the certificate; there is nothing to
  // free.
  if (req.ssl != nullptr && SSL_get0_peer_certificate(req.ssl) != nullptr &&
      SSL_get_verify_result(req.ssl) == X509_V_OK) {
    return true;
  }
  return false;
}

void Server::Record(const httplib::Request& req, int code) {
  json entry = {{"method", req.method},
                {"path", req.path},
                {"query", Query(req)},
                {"contentType", req.get_header_value("Content-Type")},
                {"accept", req.get_header_value("Accept")},
                {"userAgent", req.get_header_value("User-Agent")},
                {"body", req.body},
                {"code", code}};
  // Numbering and appending share one locked section, so the log stays in order of seq. The oldest
  // entries leave once request_log_limit is passed.
  std::lock_guard<std::mutex> lock(log_mu_);
  entry["seq"] = ++request_seq_;
  request_log_.push_back(std::move(entry));
  while (request_log_.size() > options_.request_log_limit) request_log_.pop_front();
}

// Turns an exception from Dispatch into a 500 Status and a log entry. The body of a watch is
// produced by httplib after this has returned, so its provider runs outside this try block.
void Server::Handle(const httplib::Request& req, httplib::Response& res) {
  try {
    Dispatch(req, res);
  } catch (const std::exception& e) {
    // A request the handlers did not foresee must not take the server down.
    CLOG_ERRORS(base::Error::New(e.what()), "Request failed", {"method", req.method},
                {"target", req.target});
    SendStatus(res, ApiStatus::FromCode(500, std::string("Internal error occurred: ") + e.what()));
    Record(req, 500);
  }
}

// The order of the checks matters: health paths need no credentials and leave no log entry, and
// admin paths branch off early, so a test's own admin calls neither use up a fault nor show up in
// the log.
void Server::Dispatch(const httplib::Request& req, httplib::Response& res) {
  // Responses go out uncompressed: watch events must not wait in a
  // compressor, and on loopback compression only costs time.
  const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
  const std::string& path = req.path;
  CLOG_V_INFO(4, "%s %s", req.method, req.target);

  if (path == "/healthz" || path == "/livez" || path == "/readyz") {
    res.set_content("ok", "text/plain");
    return;
  }
  bool authed = Authenticated(req);
  bool has_credentials = req.has_header("Authorization");
  // /version is open to a client without an Authorization header; one that sends a wrong token
  // gets 401 there too.
  if (!authed && (has_credentials || path != "/version")) {
    SendStatus(res, ApiStatus::FromCode(401));
    if (path.rfind("/sim/", 0) != 0) Record(req, 401);
    return;
  }
  if (path.rfind("/sim/", 0) == 0) {
    HandleAdmin(req, res);
    return;
  }
  if (req.method == "GET" && HandleDiscovery(path, res)) {
    Record(req, res.status);
    return;
  }

  // /api/v1/... or /apis/<group>/v1/...
  auto parts = SplitPath(path);
  std::string group, version;
  size_t i = 0;
  if (parts.size() >= 2 && parts[0] == "api") {
    version = parts[1];
    i = 2;
  } else if (parts.size() >= 3 && parts[0] == "apis") {
    group = parts[1];
    version = parts[2];
    i = 3;
  } else {
    SendStatus(res, ApiStatus::FromCode(404));
    Record(req, 404);
    return;
  }
  // What follows the version: for /api/v1/namespaces/team/persistentvolumeclaims/data that is
  // namespaces, team, persistentvolumeclaims, data. The step below takes team as the namespace and
  // leaves the resource and the name, while namespaces/team/status keeps its three parts.
  std::vector<std::string> rest(parts.begin() + static_cast<long>(i), parts.end());
  Route route;
  // namespaces/<ns>/<resource>/... addresses a namespaced resource; shorter
  // forms (and namespaces/<name>/status) address namespaces themselves.
  if (rest.size() >= 3 && rest[0] == "namespaces" && !(rest.size() == 3 && rest[2] == "status")) {
    route.ns = rest[1];
    rest.erase(rest.begin(), rest.begin() + 2);
  }
  if (!rest.empty()) route.type = FindResource(group, version, rest[0]);
  // A resource, a name and a subresource can be left, hence the limit of three. An empty rest
  // leaves the type null, and that test must come before the last one, which reads the type to
  // refuse a namespace before a cluster-scoped resource.
  if (route.type == nullptr || rest.size() > 3 || (!route.ns.empty() && !route.type->namespaced)) {
    SendStatus(res, ApiStatus::FromCode(404));
    Record(req, 404);
    return;
  }
  if (rest.size() >= 2) route.name = rest[1];
  if (rest.size() == 3) {
    route.subresource = rest[2];
    if (route.subresource != "status" || !route.type->has_status) {
      SendStatus(res, ApiStatus::FromCode(404));
      Record(req, 404);
      return;
    }
  }
  const std::string& m = req.method;
  if (m == "GET") {
    // A name makes it a get even when watch is set; without one the watch parameter tells watch
    // from list.
    route.verb = !route.name.empty() ? "get" : TrueParam(req, "watch") ? "watch" : "list";
  } else if (m == "POST" && route.name.empty()) {
    route.verb = "create";
  } else if (m == "PUT" && !route.name.empty()) {
    route.verb = "update";
  } else if (m == "PATCH" && !route.name.empty()) {
    route.verb = "patch";
  } else if (m == "DELETE" && !route.name.empty() && route.subresource.empty()) {
    route.verb = "delete";
  } else {
    SendStatus(res, ApiStatus::FromCode(405));
    Record(req, 405);
    return;
  }

  // Matched once the route is known to be valid, so requests answered with 404 or 405 above use up
  // no fault. A delay holds this worker thread; a fault whose status is ok then goes on to the
  // normal handling.
  if (auto action = faults_.Match(route.verb, std::string(route.type->name), route.subresource,
                                  route.ns, route.name)) {
    if (action->delay_ms > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(action->delay_ms));
    }
    if (!action->status.ok()) {
      SendStatus(res, action->status, action->retry_after_seconds);
      Record(req, res.status);
      return;
    }
  }
  if (route.verb == "watch") {
    HandleWatch(req, res, route);
  } else {
    HandleApi(req, res, route);
  }
  // A watch is logged as soon as its stream is set up, not when it ends, because httplib runs the
  // content provider after this returns.
  Record(req, res.status);
}

// Returns false for a path it does not know and leaves `res` untouched, so Dispatch goes on to
// routing. Whole paths are compared: /api/v1 is answered here, /api/v1/namespaces is not.
bool Server::HandleDiscovery(const std::string& path, httplib::Response& res) {
  if (path == "/version") {
    json v = {{"major", "1"},
              {"minor", "32"},
              {"gitVersion", "v1.32.0-apiserver-sim"},
              {"gitCommit", "0000000000000000000000000000000000000000"},
              {"gitTreeState", "clean"},
              {"buildDate", "2026-01-01T00:00:00Z"},
              {"goVersion", "go1.23.0"},
              {"compiler", "gc"},
              {"platform", "linux/amd64"}};
    SendJson(res, 200, v.dump());
    return true;
  }
  if (path == "/api" || path == "/api/") {
    SendJson(res, 200, ApiVersions(base::Sprintf("%s:%d", options_.host, port_)));
    return true;
  }
  if (path == "/apis" || path == "/apis/") {
    json j = {{"kind", "APIGroupList"},
              {"apiVersion", "v1"},
              {"groups", {GroupJson("coordination.k8s.io")}}};
    SendJson(res, 200, j.dump());
    return true;
  }
  if (path == "/apis/coordination.k8s.io" || path == "/apis/coordination.k8s.io/") {
    json j = GroupJson("coordination.k8s.io");
    j["kind"] = "APIGroup";
    j["apiVersion"] = "v1";
    SendJson(res, 200, j.dump());
    return true;
  }
  if (path == "/api/v1" || path == "/api/v1/") {
    SendJson(res, 200, ResourceList(""));
    return true;
  }
  if (path == "/apis/coordination.k8s.io/v1" || path == "/apis/coordination.k8s.io/v1/") {
    SendJson(res, 200, ResourceList("coordination.k8s.io"));
    return true;
  }
  return false;
}

// Runs the verbs other than watch. A list writes its own answer and returns; the others leave `st`
// and `obj` for the shared end, so a branch that ends with an ok status must have filled `obj`.
void Server::HandleApi(const httplib::Request& req, httplib::Response& res, const Route& route) {
  const ResourceType& type = *route.type;
  // Refused whatever its value, since going on would store a change the client asked to have tried
  // out without effect.
  if (req.has_param("dryRun")) {
    SendStatus(res, ApiStatus::BadRequest("dryRun is not supported by the API server simulator"));
    return;
  }
  if (type.namespaced && route.ns.empty() && route.verb != "list") {
    // Across all namespaces only lists and watches are served.
    SendStatus(res, ApiStatus::FromCode(route.verb == "create" ? 405 : 404));
    return;
  }
  ObjectPtr obj;
  ApiStatus st;
  bool status = route.subresource == "status";
  int ok_code = 200;
  if (route.verb == "get") {
    st = store_.Get(type, route.ns, route.name, &obj);
  } else if (route.verb == "list") {
    ListOptions opts;
    opts.ns = route.ns;
    st = Selector::Parse(req.get_param_value("fieldSelector"), req.get_param_value("labelSelector"),
                         &opts.selector, &type);
    if (st.ok() && req.has_param("limit")) {
      try {
        opts.limit = std::stoll(req.get_param_value("limit"));
      } catch (...) {
        st = ApiStatus::BadRequest("invalid limit \"" + req.get_param_value("limit") + "\"");
      }
    }
    opts.continue_token = req.get_param_value("continue");
    ListResult result;
    if (st.ok()) st = store_.List(type, opts, &result);
    if (!st.ok()) {
      SendStatus(res, st);
      return;
    }
    std::string body;
    // Sizes the answer up front so that a long list does not regrow the string: three items of
    // 1000 bytes reserve 128 + 3 * 1001 = 3131 bytes, the extra byte per item being its comma.
    size_t size = 128;
    for (const auto& o : result.items) size += o->body.size() + 1;
    body.reserve(size);
    body += "{\"kind\":\"";
    body += type.kind;
    body += "List\",\"apiVersion\":\"";
    body += type.ApiVersion();
    body += "\",\"metadata\":{\"resourceVersion\":\"";
    body += std::to_string(result.rv);
    body += "\"";
    if (!result.continue_token.empty()) {
      body += ",\"continue\":\"" + result.continue_token + "\"";
    }
    body += "},\"items\":[";
    for (size_t k = 0; k < result.items.size(); ++k) {
      if (k > 0) body += ',';
      body += result.items[k]->body;
    }
    body += "]}";
    SendJson(res, 200, body);
    return;
  } else if (route.verb == "create") {
    st = store_.Create(type, route.ns, req.body, FieldManager(req), &obj);
    ok_code = 201;
  } else if (route.verb == "update") {
    st = store_.Update(type, route.ns, route.name, req.body, status, FieldManager(req), &obj);
  } else if (route.verb == "patch") {
    std::string content_type = req.get_header_value("Content-Type");
    auto patch_type = PatchTypeFromContentType(content_type);
    if (!patch_type) {
      st = UnsupportedPatchType(content_type);
    } else {
      st = store_.Patch(type, route.ns, route.name, *patch_type, req.body, status,
                        FieldManager(req), &obj);
    }
  } else if (route.verb == "delete") {
    st = store_.Delete(type, route.ns, route.name, req.body, &obj);
  }
  if (!st.ok()) {
    SendStatus(res, st);
    return;
  }
  SendJson(res, ok_code, obj->FullJson());
}

void Server::HandleWatch(const httplib::Request& req, httplib::Response& res, const Route& route) {
  const ResourceType& type = *route.type;
  Selector selector;
  if (auto st = Selector::Parse(req.get_param_value("fieldSelector"),
                                req.get_param_value("labelSelector"), &selector, &type);
      !st.ok()) {
    SendStatus(res, st);
    return;
  }
  std::chrono::seconds timeout;
  if (req.has_param("timeoutSeconds")) {
    // -1 stands for failure: text that does not parse leaves it in place, and negative numbers end
    // in the same 400. 0 is accepted and puts the deadline at the present moment.
    long long t = -1;
    try {
      t = std::stoll(req.get_param_value("timeoutSeconds"));
    } catch (...) {
    }
    if (t < 0) {
      SendStatus(res, ApiStatus::BadRequest("invalid timeoutSeconds \"" +
                                            req.get_param_value("timeoutSeconds") + "\""));
      return;
    }
    timeout = std::chrono::seconds(t);
  } else {
    // As a real server: a random time between 30 and 60 minutes.
    static thread_local std::mt19937 random(std::random_device{}());
    // The remainder is below 1800, so the result is 1800 to 3599 seconds: a random value of 4000
    // leaves 400 and gives 2200. The generator is thread_local and needs no lock.
    timeout = std::chrono::seconds(1800 + random() % 1800);
  }
  bool bookmarks = TrueParam(req, "allowWatchBookmarks");
  // A streamed listing, checked as kube-apiserver checks it.
  bool send_initial = false;
  if (options_.watch_list != ServerOptions::WatchList::kIgnored) {
    // The causes are gathered first so the client sees them together. With the gate off,
    // sendInitialEvents without resourceVersionMatch gives two, joined as "[first, second]"; a
    // single cause stands without brackets.
    std::vector<std::string> causes;
    bool has_send = req.has_param("sendInitialEvents");
    bool has_match = req.has_param("resourceVersionMatch");
    std::string match = req.get_param_value("resourceVersionMatch");
    if (has_match && !has_send) {
      causes.push_back(
          "resourceVersionMatch: Forbidden: resourceVersionMatch is forbidden for watch unless "
          "sendInitialEvents is provided");
    }
    if (has_send && match != "NotOlderThan") {
      causes.push_back(
          "resourceVersionMatch: Forbidden: sendInitialEvents requires setting "
          "resourceVersionMatch to NotOlderThan");
    }
    if (has_send && options_.watch_list == ServerOptions::WatchList::kOff) {
      causes.push_back(
          "sendInitialEvents: Forbidden: sendInitialEvents is forbidden for watch unless the "
          "WatchList feature gate is enabled");
    }
    if (!causes.empty()) {
      std::string joined = causes[0];
      if (causes.size() > 1) {
        joined = "[" + causes[0];
        for (size_t i = 1; i < causes.size(); ++i) joined += ", " + causes[i];
        joined += "]";
      }
      SendStatus(res, ApiStatus(422, "Invalid", "ListOptions.meta.k8s.io \"\" is invalid: " + joined));
      return;
    }
    // sendInitialEvents=false still has to pass the checks above but then gives a plain watch.
    send_initial = has_send && TrueParam(req, "sendInitialEvents");
  }

  // Shared pointers, because the provider and the release callback outlive this function, use the
  // same cursor, and are kept in std::function, which needs copyable captures.
  auto cursor = std::make_shared<WatchCursor>();
  auto initial = std::make_shared<std::vector<HistoryEvent>>();
  ApiStatus st =
      store_.StartWatch(type, route.ns, std::move(selector), req.get_param_value("resourceVersion"),
                        cursor.get(), initial.get(), send_initial);
  res.status = 200;
  res.set_header("Cache-Control", "no-cache, private");
  if (!st.ok()) {
    // These two keep the status 200 set above and send one ERROR event; for other errors
    // SendStatus overwrites the status. After a failed start no release callback is set, so
    // EndWatch is not called.
    if (st.code() == 410 || st.code() == 504) {
      // As a real server: the stream opens and carries the error as an event.
      res.set_content(WatchLine("ERROR", st.ToJson().dump()), kJson);
    } else {
      SendStatus(res, st);
    }
    return;
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto interval = options_.bookmark_interval;
  Store* store = &store_;
  const ResourceType* tp = &type;
  // The end of the initial events, as kube-apiserver marks it (only for a
  // client that takes bookmarks).
  std::string end_bookmark;
  // The position is read here, before NextEvents works with the cursor, so the mark carries the
  // point the watch starts from. A client that takes no bookmarks gets the initial events without
  // a mark.
  if (send_initial && bookmarks) {
    json mark = {{"kind", type.kind},
                 {"apiVersion", type.ApiVersion()},
                 {"metadata",
                  {{"resourceVersion", std::to_string(cursor->position)},
                   {"annotations", {{"k8s.io/initial-events-end", "true"}}}}}};
    end_bookmark = WatchLine("BOOKMARK", mark.dump());
  }
  // httplib calls a provider again until it is done or fails, but this one loops by itself and
  // returns at the end of the stream, so the initial events go out once. The release callback
  // passed after it runs when the response is finished, also after a failed write.
  res.set_chunked_content_provider(
      kJson,
      [store, cursor, initial, deadline, bookmarks, interval, tp, end_bookmark](
          size_t, httplib::DataSink& sink) {
        // The initial events and the end mark leave in one write, the mark last. Clearing the list
        // drops its references to the objects for the rest of the watch.
        std::string batch;
        for (const auto& ev : *initial) batch += WatchLine("ADDED", ev.object->FullJson());
        initial->clear();
        batch += end_bookmark;
        if (!batch.empty() && !sink.write(batch.data(), batch.size())) return false;
        auto next_bookmark = std::chrono::steady_clock::now() + interval;
        std::vector<HistoryEvent> events;
        while (true) {
          events.clear();
          ApiStatus expired;
          // Wakes at the nearer of the deadline and the next bookmark. With an interval of 10 s
          // and a timeout of 25 s, a quiet watch sends bookmarks after about 10 and 20 s and
          // closes at 25 s.
          auto until = bookmarks ? std::min(deadline, next_bookmark) : deadline;
          auto result = store->NextEvents(*cursor, until, &events, &expired);
          switch (result) {
            case Store::WaitResult::kEvents: {
              batch.clear();
              for (const auto& ev : events) {
                batch += WatchLine(EventTypeName(ev.type), ev.object->FullJson());
              }
              if (!sink.write(batch.data(), batch.size())) return false;
              break;
            }
            case Store::WaitResult::kTimeout: {
              auto now = std::chrono::steady_clock::now();
              // The deadline is tested first, so when both are due the stream closes without a
              // bookmark.
              if (now >= deadline) {
                sink.done();
                return true;
              }
              if (bookmarks && now >= next_bookmark) {
                json bookmark = {
                    {"kind", tp->kind},
                    {"apiVersion", tp->ApiVersion()},
                    {"metadata", {{"resourceVersion", std::to_string(cursor->position)}}}};
                std::string line = WatchLine("BOOKMARK", bookmark.dump());
                if (!sink.write(line.data(), line.size())) return false;
                // Counted from now instead of from the time it was due, so a late wake-up is not
                // followed by a burst of bookmarks.
                next_bookmark = now + interval;
              }
              break;
            }
            case Store::WaitResult::kClosed:
              // done() sends the closing chunk that marks a complete response; returning false
              // leaves it out, so the client sees a broken connection. The abrupt parameter of
              // /sim/close-watches chooses between the two.
              if (store->LastCloseAbrupt()) return false;  // cut without the closing chunk
              sink.done();
              return true;
            case Store::WaitResult::kExpired: {
              // The client gets the Status as its last event, then a regular end. The result of
              // the write does not matter, as the stream ends either way.
              std::string line = WatchLine("ERROR", expired.ToJson().dump());
              sink.write(line.data(), line.size());
              sink.done();
              return true;
            }
          }
        }
      },
      [store, cursor](bool) { store->EndWatch(*cursor); });
}

namespace {

// The template with "$i" replaced by `index` in every text.
json Instantiate(const json& tmpl, const std::string& index) {
  if (tmpl.is_string()) {
    std::string s = tmpl.get<std::string>();
    // The search goes on behind the inserted text, so that text is not looked at again. With index
    // 7, "vol-$i-$i" becomes "vol-7-7".
    for (size_t pos = s.find("$i"); pos != std::string::npos;
         pos = s.find("$i", pos + index.size())) {
      s.replace(pos, 2, index);
    }
    return s;
  }
  if (tmpl.is_object()) {
    json out = json::object();
    // Keys are copied unchanged; the recursion replaces text in the values.
    for (const auto& [k, v] : tmpl.items()) out[k] = Instantiate(v, index);
    return out;
  }
  if (tmpl.is_array()) {
    json out = json::array();
    for (const auto& v : tmpl) out.push_back(Instantiate(v, index));
    return out;
  }
  return tmpl;
}

}  // namespace

// Creates `count` objects numbered from `start` (0 by default): start 100 and count 3 give 100,
// 101 and 102. It goes straight to the store, so the creations meet no faults and add nothing to
// the request log. A count of 0 succeeds and creates nothing.
void Server::HandleBulk(const httplib::Request& req, httplib::Response& res) {
  json spec = json::parse(req.body, nullptr, false);
  if (!spec.is_object() || !spec.contains("resource") || !spec["resource"].is_string() ||
      !spec.contains("template") || !spec["template"].is_object() || !spec.contains("count") ||
      !spec["count"].is_number_integer() || spec["count"].get<long>() < 0) {
    SendStatus(res, ApiStatus::BadRequest(
                        "a bulk request is {\"resource\", \"group\", \"namespace\", \"count\", "
                        "\"template\"}"));
    return;
  }
  const ResourceType* type =
      FindResource(spec.value("group", ""), "v1", spec["resource"].get<std::string>());
  std::string ns = spec.value("namespace", "");
  // The comparison catches both mismatches: a namespaced resource without a namespace (true ==
  // true) and a cluster-scoped one with a namespace (false == false).
  if (type == nullptr || type->namespaced == ns.empty()) {
    SendStatus(res,
               ApiStatus::BadRequest("unknown resource, or a namespace missing or not allowed"));
    return;
  }
  long count = spec["count"].get<long>();
  long start = spec.value("start", 0L);
  const json& tmpl = spec["template"];
  for (long i = 0; i < count; ++i) {
    ObjectPtr out;
    ApiStatus st = store_.CreateObject(*type, ns, Instantiate(tmpl, std::to_string(start + i)),
                                       "apiserver-sim", &out);
    if (!st.ok()) {
      // `i` is the number already created, and this function does not take those back: a failure
      // at the third of 5 reports "created 2 of 5 objects".
      SendStatus(res, ApiStatus(st.code(), st.reason(),
                                base::Sprintf("created %d of %d objects, then: %s", i, count,
                                              st.message())));
      return;
    }
  }
  SendJson(res, 201,
           json{{"created", count}, {"resourceVersion", std::to_string(store_.ResourceVersion())}}
               .dump());
}

// A branch that handles its request returns; an unknown path, or a known one with another method,
// falls through to the 404 at the end.
void Server::HandleAdmin(const httplib::Request& req, httplib::Response& res) {
  const std::string& path = req.path;
  const std::string& m = req.method;
  if (path == "/sim/faults") {
    if (m == "POST") {
      json spec = json::parse(req.body, nullptr, false);
      json stored;
      ApiStatus st = spec.is_discarded() ? ApiStatus::BadRequest("the fault is not JSON")
                                         : faults_.Add(spec, &stored);
      if (!st.ok()) {
        SendStatus(res, st);
        return;
      }
      CLOG_INFOS("Fault added", {"fault", log::Value::Json(stored.dump())});
      SendJson(res, 201, stored.dump());
      return;
    }
    if (m == "DELETE") {
      faults_.Clear();
      SendJson(res, 200, "{}");
      return;
    }
    if (m == "GET") {
      SendJson(res, 200, faults_.List().dump());
      return;
    }
  } else if (path == "/sim/close-watches" && m == "POST") {
    bool abrupt = TrueParam(req, "abrupt");
    CLOG_INFOS("Closing all watches", {"abrupt", abrupt});
    store_.CloseWatches(abrupt);
    SendJson(res, 200, "{}");
    return;
  } else if (path == "/sim/compact" && m == "POST") {
    store_.Compact();
    CLOG_INFOS("History compacted", {"resourceVersion", std::to_string(store_.ResourceVersion())});
    SendJson(res, 200, json{{"resourceVersion", std::to_string(store_.ResourceVersion())}}.dump());
    return;
  } else if (path == "/sim/requests") {
    if (m == "GET") {
      uint64_t since = 0;
      if (req.has_param("since")) {
        try {
          since = std::stoull(req.get_param_value("since"));
        } catch (...) {
          SendStatus(res, ApiStatus::BadRequest("invalid since"));
          return;
        }
      }
      json items = json::array();
      {
        // The lock covers the copying; writing the copy out as text happens after it, so requests
        // waiting in Record are not held up.
        std::lock_guard<std::mutex> lock(log_mu_);
        for (const auto& e : request_log_) {
          // Exclusive, so a test can pass the last seq it saw: since=7 returns 8 and later.
          if (e["seq"].get<uint64_t>() > since) items.push_back(e);
        }
      }
      SendJson(res, 200, json{{"items", items}}.dump());
      return;
    }
    if (m == "DELETE") {
      std::lock_guard<std::mutex> lock(log_mu_);
      // request_seq_ goes on counting, so a `since` taken before the clearing stays usable.
      request_log_.clear();
      SendJson(res, 200, "{}");
      return;
    }
  } else if (path == "/sim/bulk" && m == "POST") {
    HandleBulk(req, res);
    return;
  } else if (path == "/sim/stats" && m == "GET") {
    SendJson(res, 200, store_.Stats().dump());
    return;
  }
  SendStatus(res, ApiStatus::FromCode(404, "unknown admin endpoint " + m + " " + path));
}

}  // namespace corvane::sim
