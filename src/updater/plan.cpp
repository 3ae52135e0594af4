/*
 * Compares the installed version with ascending bounds and collects a step for each bound it lies
 * below, so 6.1.0 yields Below620 and Below630, and 6.3.0 yields none.
 */
#include "updater/plan.h"

#include "updater/utils/semver.h"

namespace zelta::updater {

Result<std::vector<Step>> Plan(const std::string& version) {
  auto v = ParseVersion(version.empty() ? "5.2.0" : version);
  if (!v) return v.error();
  static const std::pair<Step, Version> gates[] = {
      {Step::Below530, {5, 3, 0, "", ""}},
      {Step::Below610, {6, 1, 0, "", ""}},
      {Step::Below620, {6, 2, 0, "", ""}},
      {Step::Below630, {6, 3, 0, "", ""}},
  };
  std::vector<Step> steps;
  for (const auto& [step, bound] : gates)
    if (Below(*v, bound)) steps.push_back(step);
  return steps;
}

}  // namespace zelta::updater
