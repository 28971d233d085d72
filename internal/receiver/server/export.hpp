#pragma once

#include "internal/receiver/server/admin.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::server {

// The two forms of an export.
enum class ExportFormat { kCSV, kNDJSON };

// The format named by the format parameter ("csv" or "ndjson"); nullopt otherwise.
std::optional<ExportFormat> ParseExportFormat(std::string_view name);

// The header row of a CSV export: the keys of a listing item, in their order.
extern const std::string_view kCSVHeader;

// Appends one item as a CSV record (RFC 4180, ended by CRLF): the listing's
// values as text (the summary as its JSON text), an absent value as an empty cell, a cell with a comma,
// quote, CR or LF in quotes. A text cell that begins with = + - @ tab or CR
// gets a leading single quote, so that spreadsheets do not run it as a formula.
void AppendCSVRow(std::string& out, const TraversalItem& item);

// Appends one item as the listing writes it, followed by a line feed; false,
// with nothing appended, when the item cannot be encoded.
bool AppendNDJSONLine(std::string& out, const TraversalItem& item);

}  // namespace tarnwick::server
