#pragma once
// The site listing's JSON of one stored row, written straight from the row's
// column texts: the same bytes as JsonSnakeCase(marshal(db2json(row))), with
// no record, parse tree or copy in between.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelta::vantor::api {

// The columns of waf_sites in DbSite's field order.
enum SiteColumn {
  kSiteId,
  kSiteUid,
  kSiteHost,
  kSiteDescription,
  kSiteMode,
  kSiteRules,
  kSiteIpWhitelist,
  kSiteUrlWhitelist,
  kSiteDenyPage,
  kSiteIsWebsocket,
  kSiteIsMl,
  kSiteSkipCache,
  kSiteIpSource,
  kSiteIpOrder,
  kSiteIpHeader,
  kSiteUpstream,
  kSiteUpdateTime,
  kSiteColumns
};

struct CellView {
  std::string_view text;
  bool null = false;
};
using SiteCells = std::array<CellView, kSiteColumns>;

// For each SiteColumn the index of its result column, when the result has
// exactly the columns of waf_sites (in any order); nothing otherwise.
std::optional<std::array<size_t, kSiteColumns>> siteColumnOrder(
    const std::vector<std::string>& names);

// Room for `n` more bytes past out[used]: `out` grows, never shrinks, to at
// least used + n, in large steps, so that the listing's bytes are not filled
// with zeros row by row before they are written.
void makeRoom(std::string& out, size_t used, size_t n);

// Writes the listing's JSON object of the row at out[used], with
// `updateTime` (the stored time already in display form) as its update_time,
// and moves `used` to its end. `out` is grown by makeRoom, never cut: bytes
// past `used` are room for the next rows. Returns false, leaving
// `used` as it was, when the row is not in the form json2db stores (the
// general conversion then decides, and words any failure).
bool putSiteJson(std::string& out, size_t& used, const SiteCells& row, std::string_view updateTime);

}  // namespace zelta::vantor::api
