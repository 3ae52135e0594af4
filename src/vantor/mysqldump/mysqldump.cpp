#include "vantor/mysqldump/mysqldump.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "vantor/mysqldump/render.h"

namespace zelta::vantor::mysqldump {
namespace {

// A statement buffer is reserved up to this size at once; a larger limit
// lets it grow as rows come.
constexpr size_t kMaxReserve = 16u << 20;

// ---- the four blocks of the file ---------------------------------------------

void headerBlock(std::string& out, const std::string& serverVersion) {
  out += "-- MIROX MySQL Dumper ";
  out += kDumpVersion;
  out +=
      "\n--\n"
      "-- ------------------------------------------------------\n"
      "-- Server version\t";
  out += serverVersion;
  out +=
      "\n\n"
      "/*!40101 SET @OLD_CHARACTER_SET_CLIENT=@@CHARACTER_SET_CLIENT */;\n"
      "/*!40101 SET @OLD_CHARACTER_SET_RESULTS=@@CHARACTER_SET_RESULTS */;\n"
      "/*!40101 SET @OLD_COLLATION_CONNECTION=@@COLLATION_CONNECTION */;\n"
      " SET NAMES utf8mb4 ;\n"
      "/*!40103 SET @OLD_TIME_ZONE=@@TIME_ZONE */;\n"
      "/*!40103 SET TIME_ZONE='+00:00' */;\n"
      "/*!40014 SET @OLD_UNIQUE_CHECKS=@@UNIQUE_CHECKS, UNIQUE_CHECKS=0 */;\n"
      "/*!40014 SET @OLD_FOREIGN_KEY_CHECKS=@@FOREIGN_KEY_CHECKS, FOREIGN_KEY_CHECKS=0 */;\n"
      "/*!40101 SET @OLD_SQL_MODE=@@SQL_MODE, SQL_MODE='NO_AUTO_VALUE_ON_ZERO' */;\n"
      "/*!40111 SET @OLD_SQL_NOTES=@@SQL_NOTES, SQL_NOTES=0 */;\n";
}

void createLines(std::string& out, const std::string& createSql) {
  out +=
      "/*!40101 SET @saved_cs_client     = @@character_set_client */;\n"
      " SET character_set_client = utf8mb4 ;\n";
  out += createSql;
  out +=
      ";\n"
      "/*!40101 SET character_set_client = @saved_cs_client */;\n";
}

void viewBlock(std::string& out, const std::string& name, const std::string& createSql) {
  out += "\n--\n-- View structure for view " + name + "\n--\n\n";
  out += "DROP VIEW IF EXISTS " + name + ";\n";
  createLines(out, createSql);
}

void tableHead(std::string& out, const std::string& name, const std::string& createSql) {
  out += "\n--\n-- Table structure for table " + name + "\n--\n\n";
  out += "DROP TABLE IF EXISTS " + name + ";\n";
  createLines(out, createSql);
  out += "\n--\n-- Dumping data for table " + name + "\n--\n\n";
  out += "LOCK TABLES " + name + " WRITE;\n";
  out += "/*!40000 ALTER TABLE " + name + " DISABLE KEYS */;\n";
}

void tableTail(std::string& out, const std::string& name) {
  out += "/*!40000 ALTER TABLE " + name + " ENABLE KEYS */;\n";
  out += "UNLOCK TABLES;\n";
}

void footerBlock(std::string& out, const std::string& completeTime) {
  out +=
      "/*!40103 SET TIME_ZONE=@OLD_TIME_ZONE */;\n"
      "\n"
      "/*!40101 SET SQL_MODE=@OLD_SQL_MODE */;\n"
      "/*!40014 SET FOREIGN_KEY_CHECKS=@OLD_FOREIGN_KEY_CHECKS */;\n"
      "/*!40014 SET UNIQUE_CHECKS=@OLD_UNIQUE_CHECKS */;\n"
      "/*!40101 SET CHARACTER_SET_CLIENT=@OLD_CHARACTER_SET_CLIENT */;\n"
      "/*!40101 SET CHARACTER_SET_RESULTS=@OLD_CHARACTER_SET_RESULTS */;\n"
      "/*!40101 SET COLLATION_CONNECTION=@OLD_COLLATION_CONNECTION */;\n"
      "/*!40111 SET SQL_NOTES=@OLD_SQL_NOTES */;\n"
      "\n"
      "-- Dump completed on ";
  out += completeTime;
  out += '\n';
}

// ---- the queue between a table's producer and the writer ---------------------

// Holds one finished statement. The producer blocks while it is full, the
// writer while it is empty; cancel() releases a producer whose writer left.
// Buffers go round instead of being freed: the writer's spent statement
// comes back to the producer as the next one to fill, so a dump of any size
// reuses the same three buffers (being built, waiting, being sent) and their
// pages, without an allocation or a copy per statement.
class StatementQueue {
 public:
  // Hands `stmt` over and leaves in it an empty buffer to build the next one.
  bool put(std::string& stmt) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !full_ || cancelled_; });
    if (cancelled_) return false;
    item_.swap(stmt);
    stmt.swap(spare_);
    stmt.clear();
    full_ = true;
    lk.unlock();
    cv_.notify_one();
    return true;
  }
  // Swaps the next statement into `out` (whose buffer becomes the producer's
  // next one); false once the producer closed the queue.
  bool take(std::string& out) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return full_ || closed_; });
    if (!full_) return false;
    out.swap(item_);
    spare_.swap(item_);
    full_ = false;
    lk.unlock();
    cv_.notify_one();
    return true;
  }
  // While no producer runs: the spare buffer, carried from one table's queue
  // to the next.
  void seed(std::string buf) {
    buf.clear();
    spare_ = std::move(buf);
  }
  std::string release() { return std::move(spare_); }

  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  void cancel() {
    std::lock_guard lk(mu_);
    cancelled_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string item_;
  std::string spare_;
  bool full_ = false;
  bool closed_ = false;
  bool cancelled_ = false;
};

// A name as an SQL identifier: in backticks, a backtick in it doubled.
std::string quoteIdent(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
  return out;
}

// One table or view being dumped.
struct Table {
  std::string Name;
  bool isView = false;
  std::optional<Error> Err;  // the first error met while reading its rows
  std::vector<std::string> cols;

  std::string NameEsc() const { return quoteIdent(Name); }
};

}  // namespace

struct Dumper::State {
  Data data;
  std::unique_ptr<db::Conn> conn;
  bool inTx = false;

  enum class Stage { Start, List, Table, Rows, Done } stage = Stage::Start;
  std::vector<Table> tables;
  size_t current = 0;
  StatementQueue* queue = nullptr;
  std::unique_ptr<StatementQueue> queueOwner;
  // The statement buffers outlive each table's producer and queue.
  std::string producerBuf, spareBuf;
  std::thread producer;

  ~State() {
    stopProducer();
    if (conn) {
      if (inTx) (void)conn->exec("ROLLBACK");
      // The session's own settings (time zone, time-outs) end with it.
      conn->discard();
    }
  }

  void stopProducer() {
    if (queue) queue->cancel();
    if (producer.joinable()) producer.join();
    queue = nullptr;
    queueOwner.reset();
  }

  Status begin() {
    auto c = data.Connection->take();
    if (!c) return c.error();
    conn = std::move(*c);
    // Timestamps are read in UTC, as the file's header sets the restoring
    // session's zone to UTC; a slow reader of the download must not make the
    // server give up sending rows.
    if (Status st = conn->exec("SET SESSION time_zone='+00:00', SESSION net_write_timeout=86400");
        !st)
      return st;
    if (Status st = conn->exec("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ"); !st) return st;
    if (Status st = conn->exec("START TRANSACTION WITH CONSISTENT SNAPSHOT, READ ONLY"); !st)
      return st;
    inTx = true;
    return {};
  }

  Result<std::string> serverVersion() {
    auto rows = conn->query("SELECT version()");
    if (!rows) return rows.error();
    if (rows->rows.empty() || rows->rows[0].empty()) return fail("sql: no rows in result set");
    return rows->rows[0][0].text;
  }

  Status listTables() {
    auto rows = conn->query("SHOW FULL TABLES");
    if (!rows) return rows.error();
    for (const auto& r : rows->rows) {
      if (r.empty() || r[0].isNull()) continue;
      bool ignored = false;
      for (const auto& name : data.IgnoreTables)
        if (name == r[0].text) ignored = true;
      if (ignored) continue;
      Table t;
      t.Name = r[0].text;
      t.isView = r.size() > 1 && !r[1].isNull() && r[1].text == "VIEW";
      tables.push_back(std::move(t));
    }
    return {};
  }

  Result<std::string> createSQL(const Table& t) {
    auto rows = conn->query("SHOW CREATE TABLE " + t.NameEsc());
    if (!rows) return rows.error();
    if (rows->names.size() < 2) return fail("database column information is malformed");
    if (rows->rows.empty()) return fail("sql: no rows in result set");
    const auto& row = rows->rows[0];
    if (row[0].text != t.Name) return fail("returned table is not the same as requested table");
    return row[1].text;
  }

  Status columns(Table& t) {
    auto rows = conn->query("SHOW COLUMNS FROM " + t.NameEsc());
    if (!rows) return rows.error();
    int field = -1, extra = -1;
    for (size_t i = 0; i < rows->names.size(); ++i) {
      const auto& n = rows->names[i];
      if (n == "Field" || n == "field") field = static_cast<int>(i);
      if (n == "Extra" || n == "extra") extra = static_cast<int>(i);
    }
    if (field < 0 || extra < 0) return fail("database column information is malformed");
    for (const auto& r : rows->rows) {
      if (r[static_cast<size_t>(extra)].text.find("VIRTUAL") != std::string::npos) continue;
      t.cols.push_back(r[static_cast<size_t>(field)].text);
    }
    return {};
  }

  // The producer: reads the table's rows and hands finished INSERT
  // statements over, each at most MaxAllowedPacket long unless a single row
  // is longer.
  void produce(Table& t, StatementQueue& q, std::string& buf) {
    struct Closer {
      StatementQueue& q;
      ~Closer() { q.close(); }
    } closer{q};
    std::string select = "SELECT ";
    std::string head = "INSERT INTO " + t.NameEsc() + " (";
    for (size_t i = 0; i < t.cols.size(); ++i) {
      if (i) {
        select += ", ";
        head += ", ";
      }
      select += quoteIdent(t.cols[i]);
      head += quoteIdent(t.cols[i]);
    }
    select += " FROM " + t.NameEsc();
    head += ") VALUES ";

    auto cursor = conn->stream(select);
    if (!cursor) {
      t.Err = cursor.error();
      return;
    }
    db::Cursor& cur = **cursor;
    std::vector<ValueClass> classes;
    // Timestamps come in the session's zone, UTC; dates and date-times as
    // stored, and written so.
    const TimeRenderer wall(false), utc(true);
    std::vector<const TimeRenderer*> times;
    for (const auto& c : cur.columns()) {
      classes.push_back(classOf(c));
      times.push_back(c.typeName == "TIMESTAMP" ? &utc : &wall);
    }
    const size_t limit = data.MaxAllowedPacket;
    // Tuples are rendered straight into the statement; the rare one that
    // does not fit any more moves over to open the next statement.
    std::string carry;
    buf.clear();
    for (;;) {
      auto more = cur.next();
      if (!more) {
        t.Err = more.error();
        return;
      }
      if (!*more) break;
      const size_t mark = buf.size();
      if (mark == 0) {
        // Room for a whole statement at once: one under the limit never
        // grows its buffer (a copy of megabytes), and a reused buffer has it.
        buf.reserve(std::min(limit, kMaxReserve) + 2);
        buf += head;
      } else {
        buf += ',';
      }
      const size_t start = buf.size();
      buf += '(';
      for (size_t i = 0; i < classes.size(); ++i) {
        if (i) buf += ',';
        if (Status st = appendValue(buf, classes[i], cur.isNull(i), cur.cell(i), *times[i]); !st) {
          t.Err = st.error();
          return;
        }
      }
      buf += ')';
      if (mark != 0 && mark + (buf.size() - start) + 1 > limit) {
        carry.assign(buf, start, std::string::npos);
        buf.resize(mark);
        buf += ';';
        if (!q.put(buf)) return;  // the writer left
        buf.reserve(std::min(limit, kMaxReserve) + 2);
        buf += head;
        buf += carry;
      }
    }
    if (!buf.empty()) {
      buf += ';';
      (void)q.put(buf);
    }
  }

  Result<bool> step(std::string& out) {
    switch (stage) {
      case Stage::Start: {
        if (Status st = begin(); !st) return st.error();
        auto version = serverVersion();
        if (!version) return version.error();
        headerBlock(out, *version);
        stage = Stage::List;
        return true;
      }
      case Stage::List:
        if (Status st = listTables(); !st) return st.error();
        stage = Stage::Table;
        return true;
      case Stage::Table: {
        if (current >= tables.size()) {
          footerBlock(out, completionTime(std::chrono::system_clock::now(), sinceProcessStart()));
          stage = Stage::Done;
          return true;
        }
        Table& t = tables[current];
        auto create = createSQL(t);
        if (!create) return create.error();
        if (t.isView) {
          viewBlock(out, t.NameEsc(), *create);
          ++current;
          return true;
        }
        if (Status st = columns(t); !st) return st.error();
        tableHead(out, t.NameEsc(), *create);
        queueOwner = std::make_unique<StatementQueue>();
        queue = queueOwner.get();
        queue->seed(std::move(spareBuf));
        producer = std::thread([this, &t, q = queue] { produce(t, *q, producerBuf); });
        stage = Stage::Rows;
        return true;
      }
      case Stage::Rows: {
        if (out.empty()) {
          // The statement comes over without a copy, and the caller's spent
          // buffer goes back to the producer.
          if (queue->take(out)) {
            out += '\n';
            return true;
          }
        } else if (std::string stmt; queue->take(stmt)) {
          out += stmt;
          out += '\n';
          return true;
        }
        producer.join();
        spareBuf = queue->release();
        queue = nullptr;
        queueOwner.reset();
        Table& t = tables[current];
        tableTail(out, t.NameEsc());
        if (t.Err) {
          stage = Stage::Done;
          return *t.Err;
        }
        ++current;
        stage = Stage::Table;
        return true;
      }
      case Stage::Done:
        return false;
    }
    return false;
  }
};

Dumper::Dumper(const Data& data) : s_(std::make_unique<State>()) {
  s_->data = data;
  if (s_->data.MaxAllowedPacket == 0) s_->data.MaxAllowedPacket = kDefaultMaxAllowedPacket;
}

Dumper::~Dumper() = default;

Result<bool> Dumper::next(std::string& out) {
  if (s_->stage == State::Stage::Done) return false;
  if (!s_->data.Connection) return fail("mysqldump: no database connection");
  auto r = s_->step(out);
  if (!r) s_->stage = State::Stage::Done;
  return r;
}

Status Data::Dump() {
  if (!Out) return fail("mysqldump: no output");
  Dumper d(*this);
  std::string piece;
  for (;;) {
    piece.clear();
    auto more = d.next(piece);
    // What was produced before an error is still written, so the file ends
    // where the dump stopped.
    if (!piece.empty())
      if (Status st = Out(piece); !st) return st;
    if (!more) return more.error();
    if (!*more) return {};
  }
}

}  // namespace zelta::vantor::mysqldump
