#include "pkg/kubecache/reflector.h"

#include <simdjson.h>

#include <functional>
#include <optional>
#include <random>

#include "pkg/base/format.h"
#include "pkg/kubecache/list_page.h"
#include "pkg/base/memory.h"
#include "pkg/base/thread_name.h"
#include "pkg/log/log.h"
#include "pkg/util/keys.h"

namespace corvane::kube {
namespace {

constexpr std::string_view kInitialEventsEnd = "k8s.io/initial-events-end";

// What a BOOKMARK event's object says: its version and, when it carries the
// annotation that ends the initial events, the annotation's value.
struct bookmark {
  std::string resourceVersion;
  bool endsInitialEvents = false;
  std::string endValue;
};

bool ParseBookmark(const WatchEvent& ev, bookmark* out) {
  if (ev.protobuf) {
    std::optional<std::string> end;
    if (ReadProtobufVersion(ev.object, kInitialEventsEnd, &out->resourceVersion, &end))
      return false;
    out->endsInitialEvents = end.has_value();
    out->endValue = end.value_or("");
    return true;
  }
  const std::string& json = ev.object;
  namespace od = simdjson::ondemand;
  od::parser p;
  simdjson::padded_string padded(json);
  od::document doc;
  if (p.iterate(padded).get(doc)) return false;
  std::string_view v;
  auto rv = doc.at_pointer("/metadata/resourceVersion");
  if (rv.error() == simdjson::SUCCESS) {
    if (rv.get_string().get(v)) return false;
    out->resourceVersion = std::string(v);
  }
  // A JSON pointer writes the '/' of the annotation's key as "~1".
  auto end = doc.at_pointer("/metadata/annotations/k8s.io~1initial-events-end");
  if (end.error() == simdjson::NO_SUCH_FIELD) return true;
  if (end.error()) return false;
  out->endsInitialEvents = true;
  if (end.get_string().get(v)) {
    out->endValue = "(not a string)";
  } else {
    out->endValue = std::string(v);
  }
  return true;
}

// kube-apiserver with the WatchList feature gate off answers a streamed
// listing with 422 Invalid, "sendInitialEvents: Forbidden: sendInitialEvents
// is forbidden for watch unless the WatchList feature gate is enabled";
// others may say 400 and name either parameter.
bool RefusesStreamedListing(const base::Error& err) {
  base::Error st = err.Find(base::kHttpDomain);
  if (!st || (st.code() != 400 && st.code() != 422)) return false;
  const std::string& m = err.message();
  return m.find("sendInitialEvents") != std::string::npos ||
         m.find("resourceVersionMatch") != std::string::npos;
}

}  // namespace

struct Reflector::pageParser {
  simdjson::ondemand::parser parser;
};

Reflector::Reflector(ClientPtr client, Resource resource, std::string ns, ObjectDecoder decode,
                     ReflectorTarget& target, ReflectorOptions options, std::string what)
    : client_(std::move(client)),
      resource_(resource),
      ns_(resource.namespaced ? std::move(ns) : std::string()),
      decode_(decode),
      target_(target),
      options_(options),
      clock_(options.clock ? *options.clock : base::RealClock()),
      what_(std::move(what)),
      parser_(std::make_unique<pageParser>()) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

Reflector::~Reflector() { Stop(); }

void Reflector::Start(std::string threadName) {
  thread_ = std::thread([this, threadName] {
    base::SetThreadName(threadName);
    Run();
  });
}

void Reflector::Stop() {
  {
    base::MutexLock lock(mu_);
    stopped_ = true;
    stopCv_.SignalAll();
  }
  cancel_();
  if (thread_.joinable()) thread_.join();
}

void Reflector::Run() {
  auto backoff = options_.initialBackoff;
  bool needList = true;
  std::string rv;
  while (!ctx_.Done()) {
    base::Error err;
    bool progressed = false;
    // Last resort: a fault met in one list or watch is a failed attempt,
    // retried after the back-off like any other.
    try {
      if (needList && !paged_) {
        bool again = false;
        switch (StreamedListing(&rv, &progressed, &err)) {
          case streamOutcome::kSynced:
            needList = false;
            break;
          case streamOutcome::kRefused:
            FallBackToPages(base::Sprintf("the server refused it: %v", err));
            again = true;
            break;
          case streamOutcome::kNoEndBookmark:
            if (++streamsWithoutEnd_ >= 2) {
              FallBackToPages(base::Sprintf(
                  "two in a row ended without the bookmark that ends the initial events, "
                  "the last: %v",
                  err));
              again = true;
            }
            break;
          case streamOutcome::kFailed:
            break;
        }
        if (again) continue;
      } else {
        if (needList) {
          err = ListAndReplace(&rv);
          if (!err) {
            needList = false;
            progressed = true;
            // The list's pages and the objects it replaced are freed by now.
            base::ReturnFreeMemory();
          }
        }
        if (!err) err = WatchFrom(&rv, &progressed);
      }
    } catch (const std::exception& e) {
      err = base::Errorf("unexpected failure: %s", e.what());
      CLOG_ERROR("watch cache of %s: %v", what_, err);
    }
    if (progressed) backoff = options_.initialBackoff;
    // The server ended the watch: resume at once, unless it ends them
    // without delivering anything (then pace the retries).
    if (!err && progressed) continue;
    if (ctx_.Done()) break;
    if (err && err.Find(base::kHttpDomain).code() == 410) {
      // "too old resource version" or an expired continue token. A watch
      // that finds its version compacted fills the cache again at once; a
      // listing that keeps failing so waits like any other failure.
      CLOG_V_INFO(4, "watch cache of %s: %v; listing again", what_, err);
      rv.clear();
      if (!needList) {
        needList = true;
        continue;
      }
      needList = true;
    }
    if (err)
      CLOG_WARNING("watch cache of %s: %v; retrying in %s", what_, err,
                   base::FormatDuration(backoff));
    SleepFor(backoff);
    backoff = std::min(options_.maxBackoff, backoff * 2);
  }
}

void Reflector::FallBackToPages(const std::string& why) {
  paged_ = true;
  announced_ = true;
  CLOG_INFO("watch cache of %s: listing in pages and watching from now on; %s", what_, why);
}

int64_t Reflector::WatchTimeoutSeconds() {
  // Spread the re-watches of many caches over time, as servers expect.
  static thread_local std::mt19937 rng{std::random_device{}()};
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(options_.watchTimeout).count();
  return secs > 0 ? secs + int64_t(rng() % uint64_t(secs)) : 0;
}

void Reflector::SleepFor(std::chrono::nanoseconds d) {
  auto until = clock_.Now() + d;
  base::MutexLock lock(mu_);
  while (!stopped_ && clock_.Now() < until) stopCv_.WaitUntil(mu_, clock_, until);
}

Reflector::streamOutcome Reflector::StreamedListing(std::string* rv, bool* progressed,
                                                   base::Error* err) {
  WatchOptions opts;
  // No version: the server's newest state, read from its storage.
  opts.resourceVersion.clear();
  opts.allowBookmarks = true;  // without them no end bookmark comes
  opts.sendInitialEvents = true;
  opts.ownConnection = true;  // ends at the end bookmark
  opts.protobuf = bool(decode_.protobuf);
  opts.timeoutSeconds = WatchTimeoutSeconds();

  // The silence before the end bookmark is bounded by a thread of its own,
  // from the first event on (before it, the transport bounds the wait for
  // an answer); it cancels the stream when the bound passes.
  struct idleBound {
    base::Mutex mu;
    base::CondVar cv;
    base::Clock::TimePoint last;
    bool done = false;
    bool fired = false;
  };
  auto idle = std::make_shared<idleBound>();
  auto streamed = base::Context::WithCancel(ctx_);
  const base::Context streamCtx = streamed.first;
  const base::CancelFunc stopStream = streamed.second;
  std::thread watchdog;
  auto startWatchdog = [&, stop = stopStream] {
    watchdog = std::thread([idle, stop, &clock = clock_,
                            bound = options_.initialEventsIdleTimeout] {
      base::MutexLock lock(idle->mu);
      while (!idle->done) {
        auto until = idle->last + bound;
        if (clock.Now() >= until) {
          idle->fired = true;
          lock.Unlock();
          stop();
          return;
        }
        idle->cv.WaitUntil(idle->mu, clock, until);
      }
    });
  };
  auto stopWatchdog = [&] {
    if (!watchdog.joinable()) return;
    {
      base::MutexLock lock(idle->mu);
      idle->done = true;
      idle->cv.SignalAll();
    }
    watchdog.join();
  };
  // Also when a fault escapes the client or the target.
  struct joinOnExit {
    std::function<void()> join;
    ~joinOnExit() { join(); }
  } joinWatchdog{stopWatchdog};

  ObjectSet initial;
  bool synced = false;
  bool badEnd = false;   // the end bookmark came, but not as the protocol has it
  base::Error eventErr;  // what the handler found wrong in the stream
  base::Error watchErr =
      client_->Watch(resource_, ns_, opts, streamCtx, [&](const WatchEvent& ev) {
        {
          // Bookmarks that do not end the initial events show a live server,
          // not progress: one that knows not the streamed listing sends them
          // on a plain watch.
          base::MutexLock lock(idle->mu);
          if (idle->fired) return false;
          if (ev.type != "BOOKMARK" || !watchdog.joinable()) idle->last = clock_.Now();
        }
        if (!watchdog.joinable()) startWatchdog();
        if (ev.type == "BOOKMARK") {
          bookmark b;
          if (!ParseBookmark(ev, &b)) {
            eventErr = base::Error::New("a bookmark whose object has no readable metadata");
            return false;
          }
          if (!b.endsInitialEvents) return true;  // progress only
          if (b.endValue != "true") {
            eventErr = base::Errorf("the bookmark that ends the initial events has %s: %q",
                                    kInitialEventsEnd, b.endValue);
            badEnd = true;
            return false;
          }
          if (b.resourceVersion.empty()) {
            eventErr = base::Error::New(
                "the bookmark that ends the initial events carries no resourceVersion");
            badEnd = true;
            return false;
          }
          stopWatchdog();
          target_.Replace(std::move(initial));
          initial = {};
          *rv = b.resourceVersion;
          synced = true;
          *progressed = true;
          streamsWithoutEnd_ = 0;
          if (!announced_) {
            announced_ = true;
            CLOG_INFO("watch cache of %s: filled by one streamed watch in %s", what_,
                      ev.protobuf ? "protobuf" : "JSON");
          }
          // The objects the set replaced are freed by now.
          base::ReturnFreeMemory();
          // The changes come by a watch from the bookmark's version, over
          // the connection every other request shares and that is checked
          // for silence.
          return false;
        }
        ObjectPtr obj;
        if (auto e = Decode(ev, &obj)) {
          eventErr = base::Errorf("initial event %s: %v", ev.type, e);
          return false;
        }
        if (ev.type == "DELETED") {
          initial.erase(obj);
        } else {
          Upsert(&initial, std::move(obj));
        }
        return true;
      });
  stopWatchdog();
  stopStream();

  if (synced) {
    *err = eventErr ? eventErr : watchErr;
    return streamOutcome::kSynced;
  }
  bool fired;
  {
    base::MutexLock lock(idle->mu);
    fired = idle->fired;
  }
  if (ctx_.Done()) {
    *err = ctx_.Err();
    return streamOutcome::kFailed;
  }
  if (fired) {
    *err = base::Errorf("streamed listing: no object for %s before the bookmark that ends the "
                        "initial events (%d objects read)",
                        base::FormatDuration(options_.initialEventsIdleTimeout), initial.size());
    return streamOutcome::kNoEndBookmark;
  }
  if (eventErr) {
    *err = base::Errorf("streamed listing: %w", eventErr);
    return badEnd ? streamOutcome::kNoEndBookmark : streamOutcome::kFailed;
  }
  if (watchErr) {
    *err = base::Errorf("streamed listing: %w", watchErr);
    return RefusesStreamedListing(watchErr) ? streamOutcome::kRefused : streamOutcome::kFailed;
  }
  *err = base::Errorf(
      "streamed listing: the stream ended before the bookmark that ends the initial events (%d "
      "objects read)",
      initial.size());
  return streamOutcome::kNoEndBookmark;
}

base::Error Reflector::ListAndReplace(std::string* rv) {
  ListPage result;
  std::string continueToken;
  for (;;) {
    std::string body;
    ListOptions opts;
    opts.limit = options_.pageSize;
    opts.continueToken = continueToken;
    if (auto err = client_->List(ctx_, resource_, ns_, opts, &body))
      return base::Errorf("list: %w", err);
    if (ctx_.Done()) return ctx_.Err();
    if (auto err = ParseListPage(body, decode_, &parser_->parser, &result, &continueToken))
      return base::Errorf("list: %w", err);
    if (continueToken.empty()) break;
  }
  if (result.resourceVersion.empty())
    return base::Error::New("list: the answer carries no resourceVersion");
  target_.Replace(std::move(result.items));
  *rv = result.resourceVersion;
  return {};
}

base::Error Reflector::WatchFrom(std::string* rv, bool* progressed) {
  WatchOptions opts;
  opts.resourceVersion = *rv;
  opts.allowBookmarks = true;
  opts.protobuf = bool(decode_.protobuf);
  opts.timeoutSeconds = WatchTimeoutSeconds();
  base::Error handlerErr;
  base::Error err = client_->Watch(resource_, ns_, opts, ctx_, [&](const WatchEvent& ev) {
    if (ev.type == "BOOKMARK") {
      bookmark b;
      if (ParseBookmark(ev, &b) && !b.resourceVersion.empty()) *rv = b.resourceVersion;
      *progressed = true;
      return true;
    }
    if ((handlerErr = ApplyEvent(ev, rv))) return false;
    *progressed = true;
    return true;
  });
  if (handlerErr) return handlerErr;
  return err;
}

base::Error Reflector::Decode(const WatchEvent& ev, ObjectPtr* obj) const {
  if (!ev.protobuf) return decode_.json(ev.object, obj);
  if (!decode_.protobuf)
    return base::Error::New("the object is in protobuf, which this cache does not read");
  return decode_.protobuf(ev.object, obj);
}

base::Error Reflector::ApplyEvent(const WatchEvent& ev, std::string* rv) {
  ObjectPtr obj;
  if (auto e = Decode(ev, &obj)) return base::Errorf("watch event %s: %v", ev.type, e);
  std::string version(obj->Meta()->resourceVersion);
  target_.Apply(ev.type, std::move(obj));
  *rv = std::move(version);
  return {};
}

}  // namespace corvane::kube
