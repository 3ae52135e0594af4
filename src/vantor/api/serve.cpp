#include "vantor/api/serve.h"

namespace zelta::vantor::api {

// Replaced by the real server once the HTTP frame lands.
Status Serve(const std::string&) { return fail("the HTTPS server is not part of this build yet"); }

}  // namespace zelta::vantor::api
