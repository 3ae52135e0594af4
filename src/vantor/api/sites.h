#pragma once
// The two conversions between the console's site record and the stored row,
// and the upstream text the engine reads from the row.

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "vantor/api/records.h"

namespace zelta::vantor::api {

// The row for the console's record: host and header trimmed, ip_order at
// least 1, white lists trimmed (URLs cut before their query) and written as
// JSON arrays (absent: null), servers folded into the upstream text. An
// absent `rules` is stored as JSON null.
Result<DbSite> json2db(const JsonSite& site);
// The console's record for a row; fails on a white list that is not a JSON
// array of text or an upstream text the engine could not read either.
Result<JsonSite> db2json(const DbSite& row);

// `{ "type":"T", "scheme":"S", "servers": { "10.0.0.1:80":1,"[::1]:8080":5 } }`
// for the servers whose address is an IPv4 or IPv6 literal (others are
// skipped); T and S as JSON string content.
std::string upstreamText(std::string_view type, std::string_view scheme,
                         const std::vector<JsonServer>& servers);

// host:port as the engine writes it, an IPv6 host in brackets (removed).
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport);

}  // namespace zelta::vantor::api
