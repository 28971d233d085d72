#include "internal/receiver/server/handler.hpp"

#include "internal/receiver/base/log.hpp"
#include "internal/receiver/base/text.hpp"
#include "internal/receiver/store/event.hpp"

#include <cctype>

namespace tarnwick::server {
namespace {

// The nosniff header tells browsers to take the body as plain text and not to guess another type
// from its bytes.
Response textResponse(int status, std::string_view body) {
  Response w;
  w.status = status;
  w.Set("Content-Type", "text/plain; charset=utf-8");
  w.Set("X-Content-Type-Options", "nosniff");
  w.body = std::string(body) + "\n";
  return w;
}

// Escapes a clean path for a Location header: every byte outside the URL path
// characters as %XX.
std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    // The loop variable is an unsigned char because std::isalnum is undefined for negative values,
    // which bytes from 0x80 up would be in a signed char. "?" is left out of the list, so a
    // question mark within the path becomes %3F and cannot start a query.
    if (std::isalnum(c) || std::string_view("-._~/:@!$&'()*+,;=").find(static_cast<char>(c)) !=
                               std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high four bits give the first digit and the low four the second: a space, 0x20,
      // becomes "%20".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Both kinds of quote are escaped too, so the result can stand inside an attribute value, as
// redirect uses it.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The clean path is decoded text and has to be escaped again, while the query was never decoded
// and goes back as it came. A clean path "/a/b c" with the query "x=1" gives "/a/b%20c?x=1".
Response redirect(const Request& r, const std::string& clean) {
  std::string location = escapePath(clean);
  if (!r.raw_query.empty()) location += "?" + r.raw_query;
  Response w;
  w.status = 301;
  w.Set("Location", location);
  // Other methods get the Location header with an empty body.
  if (r.method == "GET" || r.method == "HEAD") {
    w.Set("Content-Type", "text/html; charset=utf-8");
    w.body = "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n";
  }
  return w;
}

// A filled response is what marks a Dispatch as finished; the other fields keep their defaults and
// name no work.
Dispatch answer(Response w) {
  Dispatch d;
  d.response = std::move(w);
  return d;
}

Dispatch routed(const Match& m, const Handler& h, const Request& r) {
  switch (m.kind) {
    case Match::Kind::kNotFound:
      return answer(textResponse(404, "404 page not found"));
    case Match::Kind::kMethodNotAllowed: {
      Response w = textResponse(405, "Method Not Allowed");
      w.Set("Allow", m.allow);
      return answer(std::move(w));
    }
    case Match::Kind::kFound:
      break;
  }
  Dispatch d;
  switch (m.op) {
    case Op::kHealthz: {
      Response w;
      h.healthz(w, r);
      return answer(std::move(w));
    }
    case Op::kAdminPage: {
      Response w;
      h.adminPage(w, r);
      return answer(std::move(w));
    }
    case Op::kAdminChartJS: {
      Response w;
      h.adminChartJS(w, r);
      return answer(std::move(w));
    }
    case Op::kIngest:
      if (!h.authorized(r)) {
        ProcessMetrics().CountEvent({}, EventOutcome::kUnauthorised);
        Response w;
        w.Set("WWW-Authenticate", "Bearer");
        writeError(w, 401, "missing or invalid bearer token");
        return answer(std::move(w));
      }
      d.op = m.op;
      d.reads_body = true;
      return d;
    default:
      d.op = m.op;
      d.abandon_on_hangup = true;
      d.admin_read = m.op == Op::kAdminTraversals || m.op == Op::kAdminStats || m.op == Op::kAdminExport ||
                     m.op == Op::kAdminBackup;
      // The statistics depend on the query alone (and the data), and every
      // open dashboard asks for them.
      if (m.op == Op::kAdminStats) d.shared_key = "stats?" + r.raw_query;
      return d;
  }
}

// Whether the first Authorization value is "Bearer " followed by token exactly.
bool bearerMatches(const Request& r, const SecretDigest& token) {
  std::string_view value = r.Header("Authorization").value_or("");
  constexpr std::string_view kScheme = "Bearer ";
  return value.starts_with(kScheme) && token.Matches(value.substr(kScheme.size()));
}

// What the webhook's answer says became of the event.
EventOutcome ingestOutcome(int status) {
  // These are the statuses that ingest sets, with its various 400 answers falling to the default.
  // A new status there needs a case here, or it is counted as invalid.
  switch (status) {
    case 204: return EventOutcome::kStored;
    case 413: return EventOutcome::kTooLarge;
    case 500: return EventOutcome::kStoreFailure;
    default: return EventOutcome::kInvalid;
  }
}

// A request whose client went away while its operation ran.
bool abandonedByClient(const Request& r, const Error& e) {
  // Both tests are needed: the error must be a cancellation and the request's own context must
  // have ended. The second also guarantees that WriteStoreFailure may dereference r.ctx.Err().
  return e.kind() == ErrorKind::kCancelled && r.ctx.Err().has_value();
}

}  // namespace

Handler::Handler(store::Store* store, std::string version, std::string token, std::string admin_user,
                 std::string admin_pass, std::string metrics_token)
    : store_(store),
      version_(std::move(version)),
      token_(token),
      admin_user_(admin_user),
      admin_pass_(admin_pass),
      metrics_token_(metrics_token) {
  mux_.Handle("POST /webhook", Op::kIngest);
  mux_.Handle("GET /healthz", Op::kHealthz);
  mux_.Handle("GET /readyz", Op::kReadyz);
  if (kMetricsBuilt) {
    mux_.Handle("GET /metrics", Op::kMetrics);
    ProcessMetrics().SetVersion(version_);
  }
  mux_.Handle("/admin", Op::kAdmin);
  mux_.Handle("/admin/", Op::kAdmin);

  admin_mux_.Handle("GET /admin", Op::kAdminPage);
  admin_mux_.Handle("GET /admin/{$}", Op::kAdminPage);
  admin_mux_.Handle("GET /admin/assets/chart.umd.min.js", Op::kAdminChartJS);
  admin_mux_.Handle("GET /admin/api/traversals", Op::kAdminTraversals);
  admin_mux_.Handle("GET /admin/api/stats", Op::kAdminStats);
  admin_mux_.Handle("GET /admin/api/export", Op::kAdminExport);
  admin_mux_.Handle("GET /admin/api/backup", Op::kAdminBackup);
}

std::unique_ptr<const Handler> newHandler(store::Store* store, std::string version, std::string token,
                                          std::string admin_user, std::string admin_pass, std::string metrics_token) {
  return std::make_unique<const Handler>(store, std::move(version), std::move(token), std::move(admin_user),
                                         std::move(admin_pass), std::move(metrics_token));
}

Dispatch Handler::Route(const Request& r) const {
  // Unclean paths are redirected before anything else, authentication included.
  std::string clean = CleanPath(r.path);
  if (clean != r.path) return answer(redirect(r, clean));
  Match m = mux_.Find(r.method, r.path);
  // Here kAdmin is only a signpost: requireAdmin calls routeAdmin once the credentials are
  // accepted, and that finds the real operation.
  if (m.kind == Match::Kind::kFound && m.op == Op::kAdmin) return requireAdmin(r, &Handler::routeAdmin);
  if (m.kind == Match::Kind::kFound && m.op == Op::kMetrics) return requireMetricsAccess(r);
  return routed(m, *this, r);
}

// The second lookup uses the whole path, which is why the patterns in admin_mux_ repeat the
// "/admin" prefix.
Dispatch Handler::routeAdmin(const Request& r) const {
  return routed(admin_mux_.Find(r.method, r.path), *this, r);
}

Dispatch Handler::requireMetricsAccess(const Request& r) const {
  if (!metrics_token_.Empty() && bearerMatches(r, metrics_token_)) return routeMetrics(r);
  return requireAdmin(r, &Handler::routeMetrics);
}

// Has the signature that requireAdmin expects of its next step, so the token and the Basic
// credentials lead to the same answer.
Dispatch Handler::routeMetrics(const Request& r) const {
  Response w;
  metrics(w, r);
  return answer(std::move(w));
}

void Handler::metrics(Response& w, const Request&) const {
  w.Set("Content-Type", std::string(kMetricsContentType));
  // A handler built without a store (to check routing alone) has no database to measure.
  w.body = ProcessMetrics().Scrape(store_ ? store_->DatabaseBytes() : std::nullopt);
}

// Covers each Op by name, without a default, so that a compiler can warn when a new one is not
// handled. kAdmin is no operation in itself and ends in the 500 below.
void Handler::Run(Op op, Response& w, const Request& r) const {
  switch (op) {
    case Op::kIngest: return ingest(w, r);
    case Op::kHealthz: return healthz(w, r);
    case Op::kReadyz: return readyz(w, r);
    case Op::kMetrics: return metrics(w, r);
    case Op::kAdminPage: return adminPage(w, r);
    case Op::kAdminChartJS: return adminChartJS(w, r);
    case Op::kAdminTraversals: return adminTraversals(w, r);
    case Op::kAdminStats: return adminStats(w, r);
    case Op::kAdminExport: return adminExport(w, r);
    case Op::kAdminBackup: return adminBackup(w, r);
    case Op::kAdmin: break;
  }
  writeError(w, 500, "internal error");
}

void writeJSON(Response& w, int status, const std::function<void(JSONWriter&)>& encode) {
  w.Set("Content-Type", "application/json");
  w.status = status;
  // The text is built in a writer of its own and copied only when complete, so a failed encoding
  // leaves no half-written JSON in the body. The status stays as requested even then.
  JSONWriter jw;
  encode(jw);
  if (jw.ok()) {
    w.body = jw.str();
    w.body += '\n';
  } else {
    w.body.clear();
  }
}

void writeError(Response& w, int status, std::string_view message) {
  writeJSON(w, status, [&](JSONWriter& j) {
    j.BeginObject();
    j.Key("error");
    j.String(message);
    j.EndObject();
  });
}

// The client sees only the fixed message; the cause goes to the log.
void WriteStoreFailure(Response& w, const Request& r, std::string_view log_label, std::string_view message,
                       const Error& e) {
  // An abandoned request failed because its client left, whatever the store met on the way out.
  const Error cause = abandonedByClient(r, e) ? *r.ctx.Err() : e;
  Log(std::string(log_label) + ": " + cause.message());
  writeError(w, 500, message);
}

void Handler::healthz(Response& w, const Request&) const {
  writeJSON(w, 200, [&](JSONWriter& j) {
    j.BeginObject();
    j.Key("status");
    j.String("ok");
    j.Key("version");
    j.String(version_);
    j.EndObject();
  });
}

void Handler::readyz(Response& w, const Request& r) const {
  auto answered = store_->Ping(r.ctx.WithTimeout(kReadyTimeout));
  // A failed ping is counted but not logged, so repeated readiness checks do not fill the log
  // while the store is down.
  if (!answered) ProcessMetrics().CountStoreFailure(StoreOp::kPing);
  writeJSON(w, answered ? 200 : 503, [&](JSONWriter& j) {
    j.BeginObject();
    j.Key("status");
    j.String(answered ? "ready" : "unavailable");
    if (!answered) {
      j.Key("error");
      j.String(answered.error().message());
    }
    j.EndObject();
  });
}

bool Handler::authorized(const Request& r) const {
  return token_.Empty() || bearerMatches(r, token_);
}

void Handler::ingest(Response& w, const Request& r) const { (void)record(w, r, false); }

bool Handler::RunNow(Op op, Response& w, const Request& r) const {
  // Decoding an event the store can never take at once would be done twice.
  return op == Op::kIngest && store_->MayRecordNow() && record(w, r, true);
}

bool Handler::record(Response& w, const Request& r, bool now_only) const {
  // Every answer is counted once, by its status and the event name once read.
  std::string_view event;
  struct CountOutcome {
    const Response& w;
    const std::string_view& event;
    bool answered = true;
    ~CountOutcome() {
      if (answered) ProcessMetrics().CountEvent(event, ingestOutcome(w.status));
    }
  } count{w, event};
  // The bearer check ran in Route, before the body was read.
  if (r.body_too_large) {
    w.Set("Connection", "close");
    w.close = true;
    writeError(w, 413, "body exceeds " + std::to_string(kMaxBodyBytes) + " bytes");
    return true;
  }
  if (r.body_error) {
    writeError(w, 400, "read body: " + r.body_error->message());
    return true;
  }
  auto name = store::DecodeEventName(r.body);
  if (!name) {
    writeError(w, 400, "invalid JSON: " + name.error().message());
    return true;
  }
  event = *name;
  std::optional<Result<void>> stored;
  if (*name == "start") {
    auto e = store::DecodeStartEvent(r.body);
    if (!e) {
      writeError(w, 400, "invalid start event: " + e.error().message());
      return true;
    }
    stored = now_only ? store_->RecordStartNow(r.ctx, *e) : store_->RecordStart(r.ctx, *e);
  } else if (*name == "complete") {
    auto e = store::DecodeCompleteEvent(r.body);
    if (!e) {
      writeError(w, 400, "invalid complete event: " + e.error().message());
      return true;
    }
    stored = now_only ? store_->RecordCompleteNow(r.ctx, *e) : store_->RecordComplete(r.ctx, *e);
  } else {
    writeError(w, 400, "unknown event " + Quote(*name));
    return true;
  }
  if (!stored) {
    count.answered = false;  // the request runs again, on a worker
    return false;
  }
  if (!*stored) {
    ProcessMetrics().CountStoreFailure(*name == "start" ? StoreOp::kRecordStart : StoreOp::kRecordComplete);
    WriteStoreFailure(w, r, "receiver: store " + *name + " event", "store event failed", stored->error());
    return true;
  }
  ProcessMetrics().CountRowsWritten(1);
  w.status = 204;
  return true;
}

}  // namespace tarnwick::server
