// The listing's own work per stored site, without database or network: the
// general path (db2json, the JSON text of the record, the snake_case rewrite)
// and the direct writer that the listing uses for rows in the stored form.

#include <benchmark/benchmark.h>

#include "core/json.h"
#include "vantor/api/site_json.h"
#include "vantor/api/sites.h"

namespace {

using zelta::vantor::api::DbSite;

// Builds a row as the table stores it: list and object columns hold JSON text, and Upstream keeps
// uneven spacing. Columns not set here keep DbSite's own initial values. The index only varies Id,
// Host and Description, so row(7) gives host "site7.example.com".
DbSite row(int i) {
  DbSite r;
  r.Id = i;
  r.Uid = 1;
  r.Host = "site" + std::to_string(i) + ".example.com";
  r.Description = zelta::NullString("site number " + std::to_string(i));
  r.Mode = "block";
  r.Rules = R"({"ruleIds":[1,2,3],"scoreLimit":{"maxScore":5}})";
  r.IpWhitelist = R"(["10.0.0.0/8","192.168.1.1"])";
  r.UrlWhitelist = R"(["/health","/static/"])";
  r.IpSource = "remote_addr";
  r.IpOrder = 1;
  r.IpHeader = "X-Real-IP";
  r.Upstream =
      R"({ "type":"weighted", "scheme":"http", "servers": { "10.1.1.1:80":1,"10.2.1.2:8080":2,"[2001:db8::1]:443":3 } })";
  r.UpdateTime = "2024-11-26T11:38:45+08:00";
  return r;
}

// Times the first step alone. The row is built before the loop, so its string building is not
// counted.
void Db2Json(benchmark::State& state) {
  DbSite r = row(7);
  for (auto _ : state) {
    auto s = zelta::vantor::api::db2json(r);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(Db2Json);

void Marshal(benchmark::State& state) {
  // The conversion runs once, ahead of the timing. The dereference relies on row(7) converting
  // without an error.
  auto s = *zelta::vantor::api::db2json(row(7));
  for (auto _ : state) {
    auto t = zelta::json::marshal(s);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(Marshal);

void SnakeCase(benchmark::State& state) {
  // Both earlier steps are done here, so the loop times nothing but the key rewrite of a finished
  // text.
  std::string t = *zelta::json::marshal(*zelta::vantor::api::db2json(row(7)));
  for (auto _ : state) {
    auto o = zelta::JsonSnakeCase(t);
    benchmark::DoNotOptimize(o);
  }
}
BENCHMARK(SnakeCase);

// Chains the three steps above on the same row, so its time can be set against their sum and
// against DirectWriter.
void GeneralPath(benchmark::State& state) {
  DbSite r = row(7);
  for (auto _ : state) {
    auto o = zelta::JsonSnakeCase(*zelta::json::marshal(*zelta::vantor::api::db2json(r)));
    benchmark::DoNotOptimize(o);
  }
}
BENCHMARK(GeneralPath);

void DirectWriter(benchmark::State& state) {
  using namespace zelta::vantor::api;
  const DbSite r = row(7);
  // Numbers become text and the description is unwrapped before timing, because the cells are
  // filled from text.
  const std::string id = std::to_string(r.Id), uid = std::to_string(r.Uid),
                    order = std::to_string(r.IpOrder), desc = r.Description.ValueOrZero();
  SiteCells c;
  c[kSiteId] = {id};
  c[kSiteUid] = {uid};
  c[kSiteHost] = {r.Host};
  c[kSiteDescription] = {desc};
  c[kSiteMode] = {r.Mode};
  c[kSiteRules] = {r.Rules};
  c[kSiteIpWhitelist] = {r.IpWhitelist};
  c[kSiteUrlWhitelist] = {r.UrlWhitelist};
  c[kSiteDenyPage] = {{}, true};
  c[kSiteIsWebsocket] = {"0"};
  c[kSiteIsMl] = {"0"};
  c[kSiteSkipCache] = {"1"};
  c[kSiteIpSource] = {r.IpSource};
  c[kSiteIpOrder] = {order};
  c[kSiteIpHeader] = {r.IpHeader};
  c[kSiteUpstream] = {r.Upstream};
  c[kSiteUpdateTime] = {r.UpdateTime};
  // The same wall-clock time as r.UpdateTime, with a space for the T and no offset. It is written
  // out by hand, so the time conversion is not part of this figure.
  const std::string shown = "2024-11-26 11:38:45";
  std::string out;
  for (auto _ : state) {
    // The write position restarts at 0 on each pass, while `out` lives on outside the loop.
    size_t used = 0;
    // A false return means the row did not go through the direct path, so an error is reported in
    // place of a misleading time.
    if (!putSiteJson(out, used, c, shown)) state.SkipWithError("row not written directly");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(DirectWriter);

}  // namespace

BENCHMARK_MAIN();
