/*
 * Writes events to the API server, one Record call at a time. Record has the correlator choose
 * between skipping, creating and patching, then repeats writeOnce for as long as logFailure finds
 * the error worth another try. A successful write feeds the stored event back to the correlator.
 * The correlator and random generator change without a lock here, so calls to Record must not
 * overlap.
 */
#include "pkg/events/sink.h"

#include <exception>

#include "pkg/events/fan_out.h"
#include "pkg/log/log.h"

namespace corvane::events {
namespace {

// Also asked after a patch that succeeded, where it must be false or a needless create would
// follow.
bool isNotFound(const base::Error& err) {
  const base::Error s = err.Find(base::kHttpDomain);
  return s && s.code() == 404;
}
bool isAlreadyExists(const base::Error& s) {
  return s.code() == 409 && s.reason() == "AlreadyExists";
}
// A 403 has other causes, such as missing permissions, so the message text singles this one out.
bool isNamespaceTerminating(const base::Error& s) {
  return s.code() == 403 && s.message().find("because it is being terminated") != std::string::npos;
}

}  // namespace

// The clock comes from the member fanOut_, as the parameter is already moved from; fanOut_ must
// therefore stay declared before correlator_.
ApiEventSink::ApiEventSink(std::shared_ptr<EventFanOut> fanOut, kube::ClientPtr client)
    : fanOut_(std::move(fanOut)),
      client_(std::move(client)),
      correlator_(fanOut_->clock()),
      rng_(std::random_device{}()) {}

void ApiEventSink::Record(const Event& event) {
  base::Error correlateErr;
  CorrelateResult result = correlator_.Correlate(event, &correlateErr);
  if (correlateErr) CLOG_ERRORS(correlateErr, "Could not compute the patch of a repeated event");
  if (result.skip) return;
  for (int tries = 1;; ++tries) {
    const base::Error err = writeOnce(&result.event, result.patch);
    if (!err) return;
    if (!logFailure(err, result.event)) return;  // not worth another try
    // With a limit of 12, the twelfth failure ends here after eleven pauses.
    if (tries >= kMaxTriesPerEvent) {
      CLOG_ERRORS(base::Error{}, "Unable to write event (retry limit exceeded!)",
                  {"event", log::Value::Json(EventToJson(event))});
      return;
    }
    // A random first pause keeps many clients from retrying in step after
    // an API server outage.
    if (tries == 1) {
      // A draw of 0.25 turns the 10 s pause into 2.5 s.
      std::uniform_real_distribution<double> unit(0.0, 1.0);
      fanOut_->SleepBetweenTries(std::chrono::nanoseconds(static_cast<int64_t>(
          static_cast<double>(std::chrono::nanoseconds(kSleepBetweenTries).count()) *
          unit(rng_))));
    } else {
      fanOut_->SleepBetweenTries(kSleepBetweenTries);
    }
    if (fanOut_->ShuttingDown()) return;
  }
}

base::Error ApiEventSink::writeOnce(Event* event, const std::string& patch) {
  std::string out;
  base::Error err;
  try {
    if (!patch.empty()) {
      err = client_->Patch(fanOut_->requests(), kube::kEvents, event->namespace_, event->name,
                           kube::kStrategicMergePatch, patch, &out);
    }
    // A patch error other than not-found skips the create and is returned below; otherwise the
    // create's result replaces err.
    if (patch.empty() || isNotFound(err)) {
      // The stored event is gone (or never was): create it afresh.
      event->resourceVersion.clear();
      err = client_->Create(fanOut_->requests(), kube::kEvents, event->namespace_,
                            EventToJson(*event), &out);
    }
  } catch (const std::exception& e) {
    // This domain makes logFailure give up, since building the same request again would fail
    // alike.
    return base::Error::Coded(kUnbuildable, 1, e.what());
  }
  if (err) return err;
  // The server's fields are merged into a copy, leaving the caller's event as it was sent.
  Event stored = *event;
  MergeServerFields(out, &stored);
  correlator_.UpdateState(stored);
  return {};
}

bool ApiEventSink::logFailure(const base::Error& err, const Event& event) {
  if (err.Find(kUnbuildable)) {
    CLOG_ERRORS(err, "Unable to construct event (will not retry!)",
                {"event", log::Value::Json(EventToJson(event))});
    return false;
  }
  const base::Error status = err.Find(base::kHttpDomain);
  // Any positive status ends the tries, a 500 as much as a 422; only errors without one reach the
  // retry below.
  if (status && status.code() > 0) {
    // The server refused: the same request would be refused again.
    if (isAlreadyExists(status) || isNamespaceTerminating(status)) {
      CLOG_V_INFOS(5, "Server rejected event (will not retry!)",
                   {"event", log::Value::Json(EventToJson(event))}, {"err", err});
    } else {
      CLOG_ERRORS(err, "Server rejected event (will not retry!)",
                  {"event", log::Value::Json(EventToJson(event))});
    }
    return false;
  }
  CLOG_ERRORS(err, "Unable to write event (may retry after sleeping)",
              {"event", log::Value::Json(EventToJson(event))});
  return true;
}

}  // namespace corvane::events
