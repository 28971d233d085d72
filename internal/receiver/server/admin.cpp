#include "internal/receiver/server/admin.hpp"

#include "internal/receiver/base/crypto.hpp"
#include "internal/receiver/base/log.hpp"
#include "internal/receiver/base/metrics.hpp"
#include "internal/receiver/base/text.hpp"
#include "internal/receiver/server/handler.hpp"
#include "internal/receiver/server/params.hpp"

#include <boost/beast/core/string.hpp>

#include <array>
#include <chrono>

namespace tarnwick::server {
namespace {

constexpr int64_t kDefaultLimit = 50;
constexpr int64_t kMaxLimit = 200;
constexpr int64_t kDefaultDays = 30;
constexpr int64_t kMaxDays = 365;
constexpr std::string_view kRealm = "Basic realm=\"Tarnwick receiver admin\", charset=\"UTF-8\"";

// Standard Base64 with padding; nullopt on any other byte or a bad length.
std::optional<std::string> decodeBase64(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = in[i + k];
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = value(c);
      if (v[k] < 0) return std::nullopt;
    }
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>(n >> 16);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

void encodeNameCounts(JSONWriter& j, const std::vector<store::NameCount>& list) {
  j.BeginArray();
  for (const auto& nc : list) {
    j.BeginObject();
    j.Key("name");
    j.String(nc.Name);
    j.Key("count");
    j.Int(nc.Count);
    j.EndObject();
  }
  j.EndArray();
}

void encodeTotals(JSONWriter& j, const store::Totals& totals) {
  j.BeginObject();
  j.Key("all_time");
  j.Int(totals.AllTime);
  j.Key("last_24h");
  j.Int(totals.Last24h);
  j.Key("last_7d");
  j.Int(totals.Last7d);
  j.Key("distinct_domains");
  j.Int(totals.DistinctDomains);
  j.Key("distinct_clients");
  j.Int(totals.DistinctClients);
  j.Key("error_rate");
  j.Double(totals.AllTime > 0 ? static_cast<double>(totals.Errors) / static_cast<double>(totals.AllTime) : 0.0);
  j.EndObject();
}

void encodePerDay(JSONWriter& j, const std::vector<store::DayStats>& per_day) {
  j.BeginArray();
  for (const auto& d : per_day) {
    j.BeginObject();
    j.Key("day");
    j.String(d.Day);
    j.Key("total");
    j.Int(d.Total);
    j.Key("errors");
    j.Int(d.Errors);
    j.EndObject();
  }
  j.EndArray();
}

void encodeDurations(JSONWriter& j, const store::DurationSummary& durations) {
  j.BeginObject();
  j.Key("count");
  j.Int(durations.Count);
  j.Key("avg_ms");
  j.Double(durations.Mean);
  j.Key("p50_ms");
  j.Int(durations.P50);
  j.Key("p95_ms");
  j.Int(durations.P95);
  j.EndObject();
}

}  // namespace

bool SecretDigest::Matches(std::string_view presented) const {
  std::call_once(digested_, [this] { digest_ = Sha256(secret_); });
  auto d = Sha256(presented);
  unsigned char acc = 0;
  for (size_t i = 0; i < d.size(); ++i) acc |= d[i] ^ digest_[i];
  return acc == 0;
}

std::optional<BasicCredentials> ParseBasicAuth(std::string_view authorization) {
  constexpr std::string_view kPrefix = "basic ";
  if (!boost::beast::iequals(authorization.substr(0, kPrefix.size()), kPrefix)) return std::nullopt;
  auto decoded = decodeBase64(authorization.substr(kPrefix.size()));
  if (!decoded) return std::nullopt;
  auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

Dispatch Handler::requireAdmin(const Request& r, Dispatch (Handler::*next)(const Request&) const) const {
  Dispatch d;
  if (auto wait = throttle_.Refused(r.remote_addr); wait > LoginThrottle::Clock::duration::zero()) {
    auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
    d.response.emplace();
    d.response->Set("Retry-After", std::to_string(seconds));
    writeError(*d.response, 429, "too many failed attempts");
    return d;
  }
  auto creds = ParseBasicAuth(r.Header("Authorization").value_or(""));
  // Both comparisons are always made, with or without credentials.
  bool user_ok = admin_user_.Matches(creds ? creds->user : "");
  bool pass_ok = admin_pass_.Matches(creds ? creds->password : "");
  if (creds && user_ok && pass_ok && !admin_pass_.Empty()) return (this->*next)(r);
  // A request without credentials (a browser's first) is no attempt.
  if (creds && throttle_.Fail(r.remote_addr)) {
    Log("admin: failed login from " + r.remote_addr + " (further failures from it are not logged for 5 minutes)");
  }
  d.response.emplace();
  d.response->Set("WWW-Authenticate", kRealm);
  writeError(*d.response, 401, "authentication required");
  return d;
}

void Handler::adminPage(Response& w, const Request&) const {
  w.Set("Content-Type", "text/html; charset=utf-8");
  w.fixed_body = kDashboardDocument;
}

void Handler::adminChartJS(Response& w, const Request&) const {
  w.Set("Content-Type", "text/javascript; charset=utf-8");
  w.Set("Cache-Control", "public, max-age=31536000, immutable");
  w.Set("X-Content-Type-Options", "nosniff");
  w.fixed_body = kChartJS;
}

std::string rfc3339(const Time& t) { return t.IsZero() ? std::string() : FormatRFC3339Seconds(t); }

TraversalItem toItem(const store::Traversal& t) {
  TraversalItem it;
  it.ID = t.ID;
  it.Domain = t.Domain;
  it.QueryType = t.QueryType;
  it.AllRoots = t.AllRoots;
  it.ClientIP = t.ClientIP;
  it.StartedAt = rfc3339(t.StartedAt);
  if (t.DoneAt) it.DoneAt = rfc3339(*t.DoneAt);
  it.DurationMS = t.DurationMS;
  it.Status = t.Status;
  it.Error = t.Error;
  it.ResultCount = t.ResultCount;
  it.Summary = t.Summary;
  it.ReceivedAt = rfc3339(t.FirstSeen);
  return it;
}

void TraversalItem::Encode(JSONWriter& j) const {
  j.BeginObject();
  j.Key("id");
  j.String(ID);
  j.Key("domain");
  j.String(Domain);
  j.Key("query_type");
  j.String(QueryType);
  j.Key("all_roots");
  j.Bool(AllRoots);
  j.Key("client_ip");
  j.String(ClientIP);
  if (!StartedAt.empty()) {
    j.Key("started_at");
    j.String(StartedAt);
  }
  if (DoneAt) {
    j.Key("done_at");
    j.String(*DoneAt);
  }
  if (DurationMS) {
    j.Key("duration_ms");
    j.Int(*DurationMS);
  }
  j.Key("status");
  j.String(Status);
  if (!Error.empty()) {
    j.Key("error");
    j.String(Error);
  }
  if (ResultCount) {
    j.Key("result_count");
    j.Int(*ResultCount);
  }
  if (!Summary.empty()) {
    j.Key("summary");
    j.Raw(Summary);
  }
  j.Key("received_at");
  j.String(ReceivedAt);
  j.EndObject();
}

void Handler::adminTraversals(Response& w, const Request& r) const {
  auto q = QueryParams::Parse(r.raw_query);
  int64_t limit = kDefaultLimit;
  int64_t offset = 0;
  if (auto v = q.Get("limit")) {
    auto n = ParseDecimalInt(*v);
    if (!n || *n < 1) return writeError(w, 400, "invalid limit " + Quote(*v));
    limit = std::min(*n, kMaxLimit);
  }
  if (auto v = q.Get("offset")) {
    auto n = ParseDecimalInt(*v);
    if (!n || *n < 0) return writeError(w, 400, "invalid offset " + Quote(*v));
    offset = *n;
  }
  auto f = ParseListFilter(q);
  if (!f) return writeError(w, 400, f.error().message());
  auto page = store_->ListTraversals(r.ctx, limit, offset, *f);
  if (!page) {
    ProcessMetrics().CountStoreFailure(StoreOp::kListTraversals);
    return WriteStoreFailure(w, r, "receiver admin: list traversals", "list traversals failed", page.error());
  }
  writeJSON(w, 200, [&](JSONWriter& j) {
    j.BeginObject();
    j.Key("items");
    j.BeginArray();
    for (const auto& t : page->Items) toItem(t).Encode(j);
    j.EndArray();
    j.Key("total");
    j.Int(page->Total);
    j.EndObject();
  });
}

void StatsResponse::Encode(JSONWriter& j) const {
  j.BeginObject();
  j.Key("days");
  j.Int(days);
  j.Key("totals");
  encodeTotals(j, totals);
  j.Key("per_day");
  encodePerDay(j, per_day);
  j.Key("top_domains");
  encodeNameCounts(j, top_domains);
  j.Key("query_types");
  encodeNameCounts(j, query_types);
  j.Key("statuses");
  encodeNameCounts(j, statuses);
  j.Key("durations");
  encodeDurations(j, durations);
  j.Key("top_clients");
  encodeNameCounts(j, top_clients);
  j.EndObject();
}

std::optional<StatsResponse> Handler::fetchStats(Response& w, const Request& r, int64_t days) const {
  Time now = Time::Now();
  Time since = now.StartOfUTCDay().AddDays(-(days - 1));
  auto fail = [&](StoreOp op, const std::string& stage, const Error& e) {
    ProcessMetrics().CountStoreFailure(op);
    WriteStoreFailure(w, r, "receiver admin: " + stage, stage + " failed", e);
    return std::nullopt;
  };
  auto totals = store_->Totals(r.ctx, now);
  if (!totals) return fail(StoreOp::kTotals, "totals", totals.error());
  auto per_day = store_->StatsPerDay(r.ctx, days);
  if (!per_day) return fail(StoreOp::kStatsPerDay, "per-day stats", per_day.error());
  auto domains = store_->countBy(r.ctx, store::GroupColumn::kDomain, since, 10);
  if (!domains) return fail(StoreOp::kCountBy, "top domains", domains.error());
  auto types = store_->countBy(r.ctx, store::GroupColumn::kQueryType, since, 0);
  if (!types) return fail(StoreOp::kCountBy, "query types", types.error());
  auto statuses = store_->countBy(r.ctx, store::GroupColumn::kStatus, since, 0);
  if (!statuses) return fail(StoreOp::kCountBy, "statuses", statuses.error());
  auto durations = store_->Durations(r.ctx, since);
  if (!durations) return fail(StoreOp::kDurations, "durations", durations.error());
  auto clients = store_->countBy(r.ctx, store::GroupColumn::kClientIP, since, 10);
  if (!clients) return fail(StoreOp::kCountBy, "top clients", clients.error());
  return StatsResponse{.days = days,
                       .totals = std::move(*totals),
                       .per_day = std::move(*per_day),
                       .top_domains = std::move(*domains),
                       .query_types = std::move(*types),
                       .statuses = std::move(*statuses),
                       .durations = std::move(*durations),
                       .top_clients = std::move(*clients)};
}

void Handler::adminStats(Response& w, const Request& r) const {
  auto q = QueryParams::Parse(r.raw_query);
  int64_t days = kDefaultDays;
  if (auto v = q.Get("days")) {
    auto n = ParseDecimalInt(*v);
    if (!n || *n < 1) return writeError(w, 400, "invalid days " + Quote(*v));
    days = std::min(*n, kMaxDays);
  }
  auto stats = fetchStats(w, r, days);
  if (!stats) return;
  writeJSON(w, 200, [&](JSONWriter& j) { stats->Encode(j); });
}

}  // namespace tarnwick::server
