#pragma once
// The client of the engine nodes' plain-HTTP admin interface
// (`http://<node>/zelta/admin/<action>`): change notifications, the rule
// check and the cache purge. The node list `wafNodes` is read from the
// configuration at every call.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace zelta::vantor::engine {

// How long one admin call may take when the configuration sets nothing.
inline constexpr std::chrono::seconds kDefaultTimeout{5};

// Tells the first node that the configuration part `action` changed
// ("sites", "rules", "cpks", "unlock"). Success when there is no node.
Status NotifyChanges(const std::string& action);
// Asks the first node whether the rule script is acceptable. Without a node:
// the JSON error text of "No WafNodes".
Status CheckRule(const std::string& content);
// Asks every node in list order to purge; stops at the first failure.
Status PurgeCDN(const std::string& body);

// One GET to one node: the transport's message on failure, else the answer
// judged by its body.
Status httpGet(const std::string& node, const std::string& action);
// One POST (Content-Type: application/json, `body` as it is) to one node; a
// transport failure gives the JSON error text of its message.
Status httpPost(const std::string& node, const std::string& action, const std::string& body);

// ---- pure pieces, for callers and tests ----------------------------------

// "http://" + node + "/zelta/admin/" + action; the node entry as stored.
std::string adminUrl(std::string_view node, std::string_view action);
// The answer is a success when its body contains "success" anywhere; the
// status is not looked at. Otherwise the failure's text is the whole body.
Status judge(std::string body);
// {"err":"<msg>"} with only the double quotes of `msg` escaped: the POST
// failures are themselves JSON objects the console can show as they are.
std::string jsonErrorText(std::string_view msg);

// The calls' bound: the configuration's engineTimeout in seconds, or the
// default when it is not positive.
std::chrono::milliseconds callTimeout();

}  // namespace zelta::vantor::engine
