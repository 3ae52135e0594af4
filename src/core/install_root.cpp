/*
 * Picks the installation root; an empty ZELTA_TEST_ROOT counts as unset and gives kFixedRoot.
 */
#include "core/install_root.h"

#include <cstdlib>

namespace zelta {

std::string FixedRoot() {
  const char* test = std::getenv("ZELTA_TEST_ROOT");
  if (!test || !*test) return kFixedRoot;
  std::string root = test;
  if (root.back() != '/') root += '/';
  return root;
}

}  // namespace zelta
