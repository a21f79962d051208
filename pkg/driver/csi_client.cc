#include "pkg/driver/csi_client.h"

#include <grpc/grpc.h>
#include <grpcpp/client_context.h>

#include "pkg/base/format.h"
#include "pkg/base/mutex.h"
#include "pkg/driver/call_log.h"
#include "pkg/driver/connection.h"
#include "pkg/log/log.h"
#include "pkg/rpc/csi_identity.grpc.pb.h"
#include "pkg/rpc/modify.grpc.pb.h"

namespace corvane::driver {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kProbe[] = "/csi.v1.Identity/Probe";
constexpr char kGetPluginInfo[] = "/csi.v1.Identity/GetPluginInfo";
constexpr char kCapability[] = "/modify.v1.Modify/GetCSIDriverModificationCapability";
constexpr char kModify[] = "/modify.v1.Modify/ModifyVolumeProperties";

// The stubs over one channel; replaced by nothing when the connection closes.
struct stubs {
  explicit stubs(const std::shared_ptr<grpc::Channel>& ch)
      : identity(csi::v1::Identity::NewStub(ch)), modify(modify::v1::Modify::NewStub(ch)) {}
  std::unique_ptr<csi::v1::Identity::Stub> identity;
  std::unique_ptr<modify::v1::Modify::Stub> modify;
};

// gRPC's description of a call whose own deadline passed on this side.
constexpr std::string_view kLocalDeadlineText = "Deadline Exceeded";

// The error of a finished call. When the caller's context ended it, the
// description is the context's own error text ("context deadline exceeded",
// "context canceled") rather than gRPC's wording, and a call cancelled
// because the context's deadline passed ended by that deadline. The call
// carries the context's deadline too, converted to the wall clock, so that
// the driver knows it; gRPC may see it pass a moment before the context
// does: a local deadline of a call under a context with a deadline is the
// context's too. A driver's own DEADLINE_EXCEEDED answer keeps its
// description.
base::Error statusError(const grpc::Status& status, const base::Context& ctx) {
  if (status.ok()) return {};
  int code = status.error_code();
  std::string desc = status.error_message();
  base::Error ctx_err = ctx.Err();
  const bool ctx_deadline = ctx_err.Is(base::kContextDomain, base::kDeadlineExceeded);
  if ((code == GRPC_STATUS_DEADLINE_EXCEEDED &&
       (ctx_deadline || (ctx.Deadline() && desc == kLocalDeadlineText))) ||
      (code == GRPC_STATUS_CANCELLED && ctx_deadline)) {
    code = GRPC_STATUS_DEADLINE_EXCEEDED;
    desc = base::Error::DeadlineExceeded().message();
  } else if (code == GRPC_STATUS_CANCELLED && ctx_err.Is(base::kContextDomain, base::kCanceled)) {
    desc = ctx_err.message();
  }
  return grpcError(code, desc);
}

// Performs one unary call under `ctx`: its deadline becomes the call's (for
// the driver to see), its end, by cancellation or by its deadline, cancels
// the call.
template <typename Fn>
base::Error perform(const base::Context& ctx, Fn fn) {
  if (base::Error err = ctx.Err()) {
    return grpcError(err.Is(base::kContextDomain, base::kCanceled) ? GRPC_STATUS_CANCELLED
                                                                   : GRPC_STATUS_DEADLINE_EXCEEDED,
                     err.message());
  }
  grpc::ClientContext cc;
  // gRPC takes the deadline in wall-clock time; one too far away to convert
  // is no deadline at all.
  if (auto deadline = ctx.Deadline()) {
    auto left = *deadline - ctx.clock().Now();
    if (left < std::chrono::hours(24 * 365 * 100)) {
      cc.set_deadline(std::chrono::system_clock::now() +
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
    }
  }
  // The cancel callback may run on another thread while the call ends; the
  // guard keeps it from touching the call context once the call is over.
  struct guard {
    base::Mutex mu;
    grpc::ClientContext* cc GUARDED_BY(mu) = nullptr;
  };
  auto g = std::make_shared<guard>();
  {
    base::MutexLock lock(g->mu);
    g->cc = &cc;
  }
  uint64_t id = ctx.OnCancel([g] {
    base::MutexLock lock(g->mu);
    if (g->cc) g->cc->TryCancel();
  });
  grpc::Status status = fn(&cc);
  ctx.RemoveCallback(id);
  {
    base::MutexLock lock(g->mu);
    g->cc = nullptr;
  }
  return statusError(status, ctx);
}

class client : public Client {
 public:
  client(std::unique_ptr<connection> conn, metrics::CallRecorder* recorder)
      : conn_(std::move(conn)),
        recorder_(recorder),
        stubs_(std::make_shared<stubs>(conn_->channel())) {}
  ~client() override { CloseConnection(); }

  void CloseConnection() override EXCLUDES(mu_) {
    {
      base::MutexLock lock(mu_);
      stubs_.reset();
    }
    conn_->Close();
  }

  base::Error GetDriverName(const base::Context& ctx, std::string* name) override {
    csi::v1::GetPluginInfoRequest req;
    csi::v1::GetPluginInfoResponse resp;
    base::Error err =
        invoke(ctx, kGetPluginInfo, req, &resp, [&](stubs& s, grpc::ClientContext* cc) {
          return s.identity->GetPluginInfo(cc, req, &resp);
        });
    if (err) return err;
    if (resp.name().empty()) return base::Error::New("driver name is empty");
    *name = resp.name();
    return {};
  }

  base::Error Modify(const base::Context& ctx, const std::string& volume_id,
                     const StringMap& params, const StringMap& req_context) override {
    modify::v1::ModifyVolumePropertiesRequest req;
    req.set_name(volume_id);
    req.mutable_parameters()->insert(params.begin(), params.end());
    req.mutable_context()->insert(req_context.begin(), req_context.end());
    modify::v1::ModifyVolumePropertiesResponse resp;
    base::Error err = invoke(ctx, kModify, req, &resp, [&](stubs& s, grpc::ClientContext* cc) {
      return s.modify->ModifyVolumeProperties(cc, req, &resp);
    });
    if (err) return err;
    CLOG_V_INFOS(4, "Volume modification completed", {"volumeID", volume_id});
    return {};
  }

  base::Error SupportsVolumeModification(const base::Context& ctx) override {
    modify::v1::GetCSIDriverModificationCapabilityRequest req;
    modify::v1::GetCSIDriverModificationCapabilityResponse resp;
    return invoke(ctx, kCapability, req, &resp, [&](stubs& s, grpc::ClientContext* cc) {
      return s.modify->GetCSIDriverModificationCapability(cc, req, &resp);
    });
  }

  // Probes until the driver is ready, a probe fails, or `ctx` ends.
  base::Error probeForReadiness(const base::Context& ctx, std::chrono::nanoseconds per_probe,
                                std::chrono::nanoseconds interval) {
    auto tick = Clock::now() + interval;
    while (true) {
      CLOG_INFOS("Probing CSI driver for readiness");
      auto [probe_ctx, cancel] = base::Context::WithTimeout(ctx, per_probe);
      bool ready = false;
      base::Error err = probe(probe_ctx, &ready);
      cancel();
      if (err.Is(base::kGrpcDomain, GRPC_STATUS_DEADLINE_EXCEEDED)) {
        CLOG_INFOS("CSI driver probe timed out");
      } else if (err) {
        return base::Errorf("CSI driver probe failed: %s", err);
      } else if (ready) {
        return {};
      } else {
        CLOG_INFOS("CSI driver is not ready");
      }
      // Like a ticker, ticks do not pile up: a probe that took longer than
      // the interval is followed at once by the next one.
      if (ctx.WaitUntil(tick)) return ctx.Err();
      auto now = Clock::now();
      while (tick <= now) tick += interval;
    }
  }

 private:
  base::Error probe(const base::Context& ctx, bool* ready) {
    csi::v1::ProbeRequest req;
    csi::v1::ProbeResponse resp;
    base::Error err = invoke(ctx, kProbe, req, &resp, [&](stubs& s, grpc::ClientContext* cc) {
      return s.identity->Probe(cc, req, &resp);
    });
    // An absent `ready` means ready.
    *ready = !resp.has_ready() || resp.ready().value();
    return err;
  }

  // The per-call steps around one call: the call log outermost, then the
  // call metrics, then the call itself.
  template <typename Fn>
  base::Error invoke(const base::Context& ctx, const char* method,
                     const google::protobuf::Message& req, const google::protobuf::Message* resp,
                     Fn call) {
    CLOG_V_INFOS(5, "GRPC call", {"method", method}, {"request", renderMessage(req)});
    auto start = Clock::now();
    base::Error err = conn_->BeforeCall(ctx);
    if (!err) {
      std::shared_ptr<stubs> s;
      {
        base::MutexLock lock(mu_);
        s = stubs_;
      }
      if (!s) {
        err = grpcError(GRPC_STATUS_CANCELLED, "grpc: the client connection is closing");
      } else {
        err = perform(ctx, [&](grpc::ClientContext* cc) { return call(*s, cc); });
      }
    }
    if (recorder_) recorder_->RecordCall(method, err, Clock::now() - start);
    CLOG_V_INFOS(5, "GRPC response", {"response", renderMessage(*resp)}, {"err", err});
    return err;
  }

  // Constant after construction.
  const std::unique_ptr<connection> conn_;
  metrics::CallRecorder* const recorder_;  // may be null

  // State below is protected by mu_.
  base::Mutex mu_;
  std::shared_ptr<stubs> stubs_ GUARDED_BY(mu_);  // null once closed
};

}  // namespace

base::Error New(std::string_view addr, std::chrono::nanoseconds timeout,
                metrics::CallRecorder* recorder, ClientPtr* out, const Options& options) {
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), timeout);
  std::unique_ptr<connection> conn;
  if (base::Error err = connection::Connect(ctx, addr, options, &conn)) {
    cancel();
    return base::Errorf("failed to connect to CSI driver: %w", err);
  }
  auto c = std::make_unique<client>(std::move(conn), recorder);
  if (base::Error err = c->probeForReadiness(ctx, timeout, options.probe_interval)) {
    cancel();
    return base::Errorf("failed probing CSI driver: %w", err);
  }
  cancel();
  *out = std::move(c);
  return {};
}

}  // namespace corvane::driver
