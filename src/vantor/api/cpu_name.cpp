/*
 * Turns the text of /proc/cpuinfo into one display name. The text is first reduced to a map of
 * trimmed keys and values, then sources are tried from the most to the least specific: the model
 * name, the ARM codes looked up in two tables, a few single lines, and at last the machine type.
 * An empty string means "not found" at each stage and sends control to the next.
 */
#include "vantor/api/cpu_name.h"

#include <cstdlib>
#include <map>
#include <string>

#include "core/strings.h"

namespace zelta::vantor::api {
namespace {

// The first value of each "key : value" line: the first processor's, and
// for keys only some kernels write after the processors' blocks (Hardware,
// for one), those.
std::map<std::string, std::string> fieldsOf(std::string_view text) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // When the last line has no newline this steps past the end of the text, which ends the loop.
    pos = end + 1;
    size_t colon = line.find(':');
    // Blank lines between processor blocks have no colon and drop out here.
    if (colon == std::string_view::npos) continue;
    // emplace leaves an existing key alone, which is what keeps the first processor's value. Only
    // the first colon splits, so a value may contain others.
    out.emplace(trimSpace(line.substr(0, colon)), trimSpace(line.substr(colon + 1)));
  }
  return out;
}

// The implementer codes of the ARM architecture, and the parts most often met
// in servers and boards; other parts are named by their codes.
struct Vendor {
  unsigned code;
  const char* name;
};
const Vendor kVendors[] = {
    {0x41, "ARM"},       {0x42, "Broadcom"}, {0x43, "Cavium"},    {0x46, "Fujitsu"},
    {0x48, "HiSilicon"}, {0x4e, "NVIDIA"},   {0x50, "APM"},       {0x51, "Qualcomm"},
    {0x53, "Samsung"},   {0x61, "Apple"},    {0x6d, "Microsoft"}, {0xc0, "Ampere"},
};
// Part codes are assigned by each vendor separately, so an entry is matched on both numbers.
struct Part {
  unsigned vendor, code;
  const char* name;
};
const Part kParts[] = {
    {0x41, 0xb76, "ARM1176"},     {0x41, 0xc07, "Cortex-A7"},     {0x41, 0xc09, "Cortex-A9"},
    {0x41, 0xc0f, "Cortex-A15"},  {0x41, 0xd03, "Cortex-A53"},    {0x41, 0xd04, "Cortex-A35"},
    {0x41, 0xd05, "Cortex-A55"},  {0x41, 0xd07, "Cortex-A57"},    {0x41, 0xd08, "Cortex-A72"},
    {0x41, 0xd09, "Cortex-A73"},  {0x41, 0xd0a, "Cortex-A75"},    {0x41, 0xd0b, "Cortex-A76"},
    {0x41, 0xd0c, "Neoverse-N1"}, {0x41, 0xd0d, "Cortex-A77"},    {0x41, 0xd40, "Neoverse-V1"},
    {0x41, 0xd41, "Cortex-A78"},  {0x41, 0xd44, "Cortex-X1"},     {0x41, 0xd46, "Cortex-A510"},
    {0x41, 0xd47, "Cortex-A710"}, {0x41, 0xd48, "Cortex-X2"},     {0x41, 0xd49, "Neoverse-N2"},
    {0x41, 0xd4a, "Neoverse-E1"}, {0x41, 0xd4f, "Neoverse-V2"},   {0x41, 0xd80, "Cortex-A520"},
    {0x41, 0xd81, "Cortex-A720"}, {0x41, 0xd84, "Neoverse-V3"},   {0x41, 0xd8e, "Neoverse-N3"},
    {0x42, 0x516, "ThunderX2"},   {0x43, 0x0a1, "ThunderX 88XX"}, {0x43, 0x0af, "ThunderX2 99xx"},
    {0x46, 0x001, "A64FX"},       {0x48, 0xd01, "Kunpeng-920"},   {0x4e, 0x004, "Carmel"},
    {0x50, 0x000, "X-Gene"},      {0x51, 0xc00, "Falkor"},        {0xc0, 0xac3, "Ampere-1"},
    {0xc0, 0xac4, "Ampere-1a"},
};

// Accepts "0x" or "0X" followed by hexadecimal digits up to 0xffff; `out` is untouched on failure.
// The length test refuses a bare "0x".
bool hexCode(const std::string& text, unsigned& out) {
  if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return false;
  char* end = nullptr;
  unsigned long v = std::strtoul(text.c_str() + 2, &end, 16);
  // Stopping before the terminator means a stray character, as in "0x4g".
  if (*end != '\0' || v > 0xffff) return false;
  out = static_cast<unsigned>(v);
  return true;
}

// Empty only when the implementer is missing or unreadable. "0x41" with "0xd0c" gives "ARM
// Neoverse-N1", "0x41" with the unlisted "0xfff" gives "ARM part 0xfff", and an unlisted
// implementer "0x99" gives "CPU implementer 0x99", with the part added if it is readable.
std::string armName(const std::string& implementer, const std::string& part) {
  unsigned vendor = 0, code = 0;
  if (!hexCode(implementer, vendor)) return {};
  const bool havePart = hexCode(part, code);
  const char* vendorName = nullptr;
  for (const auto& v : kVendors)
    if (v.code == vendor) vendorName = v.name;
  if (!vendorName) return "CPU implementer " + implementer + (havePart ? " part " + part : "");
  if (!havePart) return vendorName;
  for (const auto& p : kParts)
    if (p.vendor == vendor && p.code == code) return std::string(vendorName) + " " + p.name;
  return std::string(vendorName) + " part " + part;
}

}  // namespace

std::string processorName(std::string_view cpuinfo, std::string_view machine) {
  const auto f = fieldsOf(cpuinfo);
  // Treats an absent key and an empty value alike, so a blank line in the source never ends the
  // search.
  auto value = [&](const char* key) -> std::string {
    auto it = f.find(key);
    return it == f.end() ? std::string() : it->second;
  };
  if (auto v = value("model name"); !v.empty()) return v;
  if (auto v = armName(value("CPU implementer"), value("CPU part")); !v.empty()) return v;
  // 32-bit ARM, MIPS, PowerPC, RISC-V, and boards that name only themselves.
  for (const char* key : {"Processor", "cpu model", "cpu", "uarch", "Hardware"})
    if (auto v = value(key); !v.empty()) return v;
  return std::string(machine);
}

}  // namespace zelta::vantor::api
