#pragma once
// Files of a directory served read-only for GET and HEAD: no directory
// listing, a content type by extension, and no way out of the directory.

#include <string>
#include <string_view>

#include "net/http.h"

namespace zelta::net {

// Serves the file named by the route's catch-all parameter `param` (for a
// route like "/css/*filepath") from `dir`.
Handler staticDir(std::string dir, std::string param = "filepath");

// Serves the one file `path`.
Handler staticFile(std::string path);

// The Content-Type for a file name, by its extension.
std::string contentTypeOf(std::string_view name);

// Whether `rel` (a path below a served directory, percent-decoded, with "/"
// between components) stays inside it: no "." or ".." component, no
// backslash, no NUL, no empty component.
bool safeRelativePath(std::string_view rel);

}  // namespace zelta::net
