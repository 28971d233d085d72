#include "internal/receiver/server/export.hpp"

#include "internal/receiver/base/log.hpp"
#include "internal/receiver/base/text.hpp"
#include "internal/receiver/server/handler.hpp"
#include "internal/receiver/server/params.hpp"

#include <memory>

namespace tarnwick::server {
namespace {

// Rows per read of an export: one short statement each, and the most a piece
// of the response holds.
constexpr int64_t kExportChunkRows = 500;

constexpr std::string_view kCSVContentType = "text/csv; charset=utf-8";
constexpr std::string_view kCSVDisposition = "attachment; filename=\"traversals.csv\"";
constexpr std::string_view kNDJSONContentType = "application/x-ndjson";
constexpr std::string_view kNDJSONDisposition = "attachment; filename=\"traversals.ndjson\"";

constexpr std::string_view kExportLogLabel = "receiver admin: export traversals";

// What a spreadsheet would take for the start of a formula.
constexpr std::string_view kFormulaStarts = "=+-@\t\r";

void appendCell(std::string& out, std::string_view value, bool text) {
  const bool formula = text && !value.empty() && kFormulaStarts.find(value.front()) != std::string_view::npos;
  const bool quoted = value.find_first_of(",\"\r\n") != std::string_view::npos;
  if (quoted) out += '"';
  if (formula) out += '\'';
  for (char c : value) {
    if (c == '"') out += '"';
    out += c;
  }
  if (quoted) out += '"';
}

void appendNumber(std::string& out, const std::optional<int64_t>& v) {
  if (v) out += std::to_string(*v);
}

// A raw JSON text as the listing writes it: compact; as stored when it is not
// one valid value.
std::string listedJSON(const std::string& raw) {
  std::string out;
  if (raw.empty() || !AppendCompactJSON(out, raw)) return raw;
  return out;
}

// One export on its way: where the walk stands and what it writes. Used by one
// call at a time.
class ExportWalk {
 public:
  ExportWalk(store::Store* store, store::ListFilter filter, ExportFormat format)
      : store_(store), filter_(std::move(filter)), format_(format) {}

  // Appends the next rows to out; whether more may follow.
  Result<bool> Next(const Context& ctx, std::string& out) {
    auto rows = store_->ListTraversalsAfter(ctx, filter_, pos_, kExportChunkRows);
    if (!rows) return rows.error();
    for (const auto& t : *rows) {
      const TraversalItem item = toItem(t);
      if (format_ == ExportFormat::kCSV) {
        AppendCSVRow(out, item);
      } else if (!AppendNDJSONLine(out, item)) {
        return Error(ErrorKind::kInternal, "traversal " + Quote(t.ID) + " cannot be encoded");
      }
    }
    return static_cast<int64_t>(rows->size()) == kExportChunkRows;
  }

 private:
  store::Store* store_;
  store::ListFilter filter_;
  ExportFormat format_;
  store::ListPosition pos_;
};

}  // namespace

const std::string_view kCSVHeader =
    "id,domain,query_type,all_roots,client_ip,started_at,done_at,duration_ms,status,error,result_count,summary,"
    "received_at\r\n";

std::optional<ExportFormat> ParseExportFormat(std::string_view name) {
  if (name == "csv") return ExportFormat::kCSV;
  if (name == "ndjson") return ExportFormat::kNDJSON;
  return std::nullopt;
}

void AppendCSVRow(std::string& out, const TraversalItem& item) {
  appendCell(out, item.ID, true);
  out += ',';
  appendCell(out, item.Domain, true);
  out += ',';
  appendCell(out, item.QueryType, true);
  out += ',';
  out += item.AllRoots ? "true" : "false";
  out += ',';
  appendCell(out, item.ClientIP, true);
  out += ',';
  out += item.StartedAt;
  out += ',';
  out += item.DoneAt.value_or("");
  out += ',';
  appendNumber(out, item.DurationMS);
  out += ',';
  appendCell(out, item.Status, true);
  out += ',';
  appendCell(out, item.Error, true);
  out += ',';
  appendNumber(out, item.ResultCount);
  out += ',';
  appendCell(out, listedJSON(item.Summary), true);
  out += ',';
  out += item.ReceivedAt;
  out += "\r\n";
}

bool AppendNDJSONLine(std::string& out, const TraversalItem& item) {
  JSONWriter j;
  item.Encode(j);
  if (!j.ok()) return false;
  out += j.str();
  out += '\n';
  return true;
}

void Handler::adminExport(Response& w, const Request& r) const {
  auto q = QueryParams::Parse(r.raw_query);
  const std::string format_name = q.Get("format").value_or("csv");
  const auto format = ParseExportFormat(format_name);
  if (!format) return writeError(w, 400, "invalid format " + Quote(format_name));
  auto f = ParseListFilter(q);
  if (!f) return writeError(w, 400, f.error().message());
  // The first rows are read before anything is sent, so that a failing store
  // still gets its 500 answer.
  auto walk = std::make_shared<ExportWalk>(store_, std::move(*f), *format);
  std::string first = *format == ExportFormat::kCSV ? std::string(kCSVHeader) : std::string();
  auto more = walk->Next(r.ctx, first);
  if (!more) {
    return WriteStoreFailure(w, r, kExportLogLabel, "export traversals failed", more.error());
  }
  w.Set("Content-Type", *format == ExportFormat::kCSV ? kCSVContentType : kNDJSONContentType);
  w.Set("Content-Disposition", *format == ExportFormat::kCSV ? kCSVDisposition : kNDJSONDisposition);
  w.Set("X-Content-Type-Options", "nosniff");
  w.body = std::move(first);
  w.stream = [walk, more = *more](const Context& ctx, std::string& out) mutable -> Result<bool> {
    if (!more) return false;
    auto next = walk->Next(ctx, out);
    // The status has gone out: the log is the only place left for the failure.
    if (!next) Log(std::string(kExportLogLabel) + ": " + next.error().message());
    if (next) more = *next;
    return next;
  };
}

}  // namespace tarnwick::server
