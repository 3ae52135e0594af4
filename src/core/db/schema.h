#pragma once
// The schema upgrades the management server makes itself. InitDb (core/db.h)
// sends the batch that adds the owner columns; the log table's indexes are
// built apart, once the server serves, since on a large table that takes
// minutes.

#include "core/result.h"

namespace zelta::db {

// Adds the indexes of waf_logs that the listing, the search and the
// dashboard figures rely on and that the table lacks (an installation from
// before them); the engine keeps writing logs meanwhile. Nothing is sent when
// every index exists. The first failure ends the run and is returned.
Status BuildMissingIndexes();

}  // namespace zelta::db
