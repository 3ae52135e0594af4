#pragma once
// The SQL dump writer: every table of the database, read in one consistent
// snapshot, as a conventional MySQL dump (create statements and INSERTs).
// Usable outside HTTP: `Data::Dump` writes to any sink, `Dumper` hands the
// text out piece by piece for a streamed download.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.h"
#include "core/result.h"

namespace zelta::vantor::mysqldump {

inline constexpr const char* kDumpVersion = "0.7.0";
inline constexpr std::size_t kDefaultMaxAllowedPacket = 4194304;

// One dump run.
struct Data {
  // Where the dump text goes; an error ends the dump.
  std::function<Status(std::string_view)> Out;
  db::Pool* Connection = nullptr;
  // Names of tables that are not dumped (exact comparison).
  std::vector<std::string> IgnoreTables;
  // Upper bound in bytes for one INSERT statement; 0 means 4 MiB.
  std::size_t MaxAllowedPacket = 0;

  // Writes the whole dump to Out.
  Status Dump();
};

// A dump taken in pieces: the header, each table's blocks and INSERT
// statements, the footer. Ending it early (destroying it) releases the
// table's producer, closes its row cursor and rolls the snapshot back.
class Dumper {
 public:
  explicit Dumper(const Data& data);
  ~Dumper();
  Dumper(const Dumper&) = delete;
  Dumper& operator=(const Dumper&) = delete;

  // Appends the next piece of the dump to `out`; false once the footer was
  // given. After an error the dump is over (the text so far lacks the footer).
  Result<bool> next(std::string& out);

  struct State;

 private:
  std::unique_ptr<State> s_;
};

}  // namespace zelta::vantor::mysqldump
