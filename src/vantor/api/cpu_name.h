#pragma once
// The processor's name for the dashboard, from the text of /proc/cpuinfo.

#include <string>
#include <string_view>

namespace zelta::vantor::api {

// The "model name" of the first processor. Hosts whose kernel gives none
// (64-bit ARM, for one) are named from the fields they do give: the
// implementer and part codes of ARM processors, or the "Processor", "cpu
// model", "cpu", "uarch" or "Hardware" line; failing all of them, the machine
// type (`machine`, as uname reports it). Empty when there is nothing at all.
std::string processorName(std::string_view cpuinfo, std::string_view machine);

}  // namespace zelta::vantor::api
