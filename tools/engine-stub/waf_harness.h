#pragma once
// Test equipment: runs one rule script against one sample request through a
// small implementation of the engine's scripting interface (`waf.*`, see
// docs/engine-scripting.md). Regular expressions are PCRE2, as in the engine;
// the detectors (checkSQLI, checkRCE, checkPT, checkXSS) are stand-ins that
// report exactly the values a test names.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zelta::harness {

struct UploadedFile {
  std::string name;      // form field
  std::string filename;  // as sent
  std::string content;
};

struct Request {
  std::string ip = "1.2.3.4";
  std::string host = "www.example.com";
  std::string method = "GET";
  std::string uri = "/";
  std::optional<std::string> userAgent;  // absent header
  std::optional<std::string> referer;
  std::optional<std::string> body;
  // Name with its values in order; more than one value makes a list.
  std::vector<std::pair<std::string, std::vector<std::string>>> query;
  std::vector<std::pair<std::string, std::vector<std::string>>> form;
  std::vector<std::pair<std::string, std::string>> cookies;
  std::vector<std::pair<std::string, std::vector<std::string>>> headers;  // lower-case names
  std::vector<UploadedFile> files;
  // What waf.ip2loc answers for this request's address.
  std::string country = "中国", province = "北京", city = "北京";
  // Values each stand-in detector reports as attacks, by detector name.
  std::map<std::string, std::set<std::string>> detectorHits;
};

// One call of a stand-in detector: which, on what, at which level (-1: none given).
struct DetectorCall {
  std::string detector;
  std::string value;
  int level = -1;
};

struct Outcome {
  std::string error;  // compile or run error; empty when the script ran
  bool blocked = false;
  std::string match;
  std::string detail;
  std::vector<DetectorCall> calls;
};

Outcome runRule(const std::string& script, const Request& req);

}  // namespace zelta::harness
