#pragma once
// The installation's private CA and the console certificate it signs (`vantor -c`).

#include <string>
#include <vector>

namespace zelta::vantor::localca {

// Creates or loads the CA under <root>web/conf and writes the console pair; ends the process
// through the fatal log on any error, as the "ERROR: %s: %s" lines say.
void MakeCert(const std::string& root, const std::vector<std::string>& hosts);

}  // namespace zelta::vantor::localca
