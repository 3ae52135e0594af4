#include "vantor/mysqldump/mysqldump.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "vantor/mysqldump/render.h"

namespace zelta::vantor::mysqldump {
namespace {

// Connections a table keyed by an integer is read over at once. The server
// reads pages for each at the same time; beyond three, on a small machine,
// the readers mostly take processor time from each other.
constexpr size_t kReaders = 3;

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
  // The primary key when it is one integer column: its rows can then be read
  // in key ranges over several connections at once.
  std::string intKey;

  std::string NameEsc() const { return quoteIdent(Name); }
};

bool isIntegerType(std::string_view type) {
  for (std::string_view t : {"tinyint", "smallint", "mediumint", "int", "bigint"}) {
    if (type.substr(0, t.size()) != t) continue;
    if (type.size() == t.size() || type[t.size()] == '(' || type[t.size()] == ' ') return true;
  }
  return false;
}

// Whether `text` is an integer as the server writes one, so it can stand in
// a statement as a literal.
bool isIntegerText(std::string_view text) {
  if (!text.empty() && text[0] == '-') text.remove_prefix(1);
  if (text.empty() || text.size() > 20) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// ---- rows read in key ranges -------------------------------------------------

// Rendered row tuples of one key range, back to back, in a bounded part.
struct Part {
  std::string text;
  std::vector<size_t> ends;  // where each tuple ends in `text`
  bool last = false;         // the range's final part
};

// A table's rows read by one reader or several, each on its own connection
// with the same snapshot. The key space is cut into ranges in key order;
// each reader claims the next range and reads its rows, and the writer takes
// the ranges' parts in key order, so the rows come out exactly as one
// ordered read would give them. Ranges aim at about kRangeBytes of text:
// their width in key values follows the rows and bytes the last ones held,
// doubling over gaps in the keys. A reader holds at most kQueuedParts parts
// ahead of the writer, which bounds the memory whatever a range holds.
class RangeReads {
 public:
  static constexpr size_t kRangeBytes = 2u << 20;
  static constexpr size_t kPartBytes = 128u << 10;
  static constexpr size_t kQueuedParts = 1;
  using Key = __int128;

  // With `key` empty, or no bounds, the table is read in one range in the
  // server's own order.
  RangeReads(std::string select, std::string key)
      : select_(std::move(select)), key_(std::move(key)) {}

  // The smallest and largest key (both in the readers' snapshot).
  void bound(Key lo, Key hi) {
    next_ = lo;
    max_ = hi;
    bounded_ = true;
  }

  // A reader's loop on `conn`; returns when every range is claimed or the
  // reads were stopped.
  void read(db::Conn& conn, TimeRenderer& local, TimeRenderer& utc) {
    for (;;) {
      size_t k;
      Key lo = 0, hi = 0, width = 0;
      {
        std::lock_guard lk(mu_);
        if (stopped() || exhausted_) return;
        k = claimed_++;
        if (bounded_) {
          lo = next_;
          width = width_;
          hi = max_ - lo < width ? max_ : lo + width - 1;
          next_ = hi + 1;
          exhausted_ = hi == max_;
        } else {
          exhausted_ = true;
        }
      }
      cv_.notify_all();
      size_t rows = 0, bytes = 0;
      if (Status st = readRange(conn, k, lo, hi, local, utc, rows, bytes); !st)
        return failWith(st.error());
      if (bounded_) learn(width, rows, bytes);
    }
  }

  // The writer: the next part in key order into `part` (its old buffers go
  // back for reuse). False at the end of the rows or when a reader failed
  // (see error()).
  bool next(Part& part) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] {
      return err_ || cancelled_ || !ready_[taking_].empty() || (exhausted_ && taking_ >= claimed_);
    });
    if (err_ || cancelled_) return false;
    auto& q = ready_[taking_];
    if (q.empty()) return false;  // every range was taken
    keep(std::move(part));
    part = std::move(q.front());
    q.pop_front();
    if (part.last) {
      ready_.erase(taking_);
      ++taking_;
    }
    lk.unlock();
    cv_.notify_all();
    return true;
  }

  // Stops the readers (the writer left or gave up).
  void cancel() {
    {
      std::lock_guard lk(mu_);
      cancelled_ = true;
    }
    cv_.notify_all();
  }

  std::optional<Error> error() {
    std::lock_guard lk(mu_);
    return err_;
  }

 private:
  bool stopped() const { return err_.has_value() || cancelled_; }

  void failWith(Error e) {
    {
      std::lock_guard lk(mu_);
      if (!err_) err_ = std::move(e);
    }
    cv_.notify_all();
  }

  // The next ranges' width from what the last one held.
  void learn(Key width, size_t rows, size_t bytes) {
    std::lock_guard lk(mu_);
    Key next = width * 2;
    if (rows > 0) {
      // Key values per row, times the rows that make kRangeBytes.
      double perRow = static_cast<double>(bytes) / static_cast<double>(rows);
      double want = static_cast<double>(width) / static_cast<double>(rows) *
                    std::max(1.0, static_cast<double>(kRangeBytes) / perRow);
      next = want >= static_cast<double>(width * 4) ? width * 4 : static_cast<Key>(want);
    }
    width_ = std::clamp<Key>(next, 1, Key(1) << 64);
  }

  static std::string text(Key v) {
    if (v == 0) return "0";
    bool neg = v < 0;
    unsigned __int128 u =
        neg ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
    std::string out;
    while (u) {
      out += static_cast<char>('0' + static_cast<int>(u % 10));
      u /= 10;
    }
    if (neg) out += '-';
    std::reverse(out.begin(), out.end());
    return out;
  }

  Status readRange(db::Conn& conn, size_t k, Key lo, Key hi, TimeRenderer& local, TimeRenderer& utc,
                   size_t& rows, size_t& bytes) {
    std::string sql = select_;
    if (bounded_)
      sql += " WHERE " + key_ + " BETWEEN " + text(lo) + " AND " + text(hi) + " ORDER BY " + key_;
    auto cursor = conn.stream(sql);
    if (!cursor) return cursor.error();
    db::Cursor& cur = **cursor;
    std::vector<ValueClass> classes;
    // Timestamps come in the session's zone, UTC; date-times as stored, in
    // the zone the pool reads them in.
    std::vector<TimeRenderer*> times;
    for (const auto& c : cur.columns()) {
      classes.push_back(classOf(c));
      times.push_back(c.typeName == "TIMESTAMP" ? &utc : &local);
    }
    Part part = spare();
    // A part's room is made once, not doubled past kPartBytes as it fills.
    if (part.text.capacity() == 0) part.text.reserve(kPartBytes + kPartBytes / 4);
    for (;;) {
      auto more = cur.next();
      if (!more) return more.error();
      if (!*more) break;
      const size_t start = part.text.size();
      part.text += '(';
      for (size_t i = 0; i < classes.size(); ++i) {
        if (i) part.text += ',';
        if (Status st = appendValue(part.text, classes[i], cur.isNull(i), cur.cell(i), *times[i]);
            !st)
          return st;
      }
      part.text += ')';
      part.ends.push_back(part.text.size());
      ++rows;
      bytes += part.text.size() - start;
      if (part.text.size() >= kPartBytes && !hand(k, part)) return {};
    }
    part.last = true;
    (void)hand(k, part);
    return {};
  }

  // Queues `part` as range k's next; `part` comes back empty (with spare
  // buffers). False when the reads were stopped.
  bool hand(size_t k, Part& part) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return stopped() || ready_[k].size() < kQueuedParts; });
    if (stopped()) return false;
    ready_[k].push_back(std::move(part));
    part = takeSpare();
    lk.unlock();
    cv_.notify_all();
    return true;
  }

  // Called with mu_ held.
  void keep(Part&& p) {
    if (p.text.capacity() == 0 || spares_.size() >= 2 * kQueuedParts + 2) return;
    p.text.clear();
    p.ends.clear();
    p.last = false;
    spares_.push_back(std::move(p));
  }
  Part takeSpare() {
    if (spares_.empty()) return {};
    Part p = std::move(spares_.back());
    spares_.pop_back();
    return p;
  }
  Part spare() {
    std::lock_guard lk(mu_);
    return takeSpare();
  }

  const std::string select_, key_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool bounded_ = false;
  Key next_ = 0, max_ = 0;  // the next range starts at next_; the last ends at max_
  Key width_ = 512;         // key values per range
  size_t claimed_ = 0;      // ranges claimed so far
  bool exhausted_ = false;  // the last range is claimed
  std::map<size_t, std::deque<Part>> ready_;
  size_t taking_ = 0;  // the range the writer takes from
  std::vector<Part> spares_;
  std::optional<Error> err_;
  bool cancelled_ = false;
};

}  // namespace

struct Dumper::State {
  Data data;
  std::unique_ptr<db::Conn> conn;
  // More connections with the same snapshot, when they could be had: the
  // rows of a table keyed by an integer come over all of them at once, so
  // the server reads its pages for several at a time.
  std::vector<std::unique_ptr<db::Conn>> helpers;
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
    if (conn) end(*conn);
    for (auto& h : helpers)
      end(*h);
  }

  void stopProducer() {
    if (queue) queue->cancel();
    if (producer.joinable()) producer.join();
    queue = nullptr;
    queueOwner.reset();
  }

  // Timestamps are read in UTC, as the file's header sets the restoring
  // session's zone to UTC; a slow reader of the download must not make the
  // server give up sending rows.
  static Status prepareSession(db::Conn& c) {
    if (Status st = c.exec("SET SESSION time_zone='+00:00', SESSION net_write_timeout=86400"); !st)
      return st;
    return c.exec("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ");
  }
  static Status startSnapshot(db::Conn& c) {
    return c.exec("START TRANSACTION WITH CONSISTENT SNAPSHOT, READ ONLY");
  }

  Status begin() {
    auto c = data.Connection->take();
    if (!c) return c.error();
    conn = std::move(*c);
    return prepareSession(*conn);
  }

  // Starts the snapshot the rows are read in. Two snapshots see the same
  // rows only if nothing is committed between their starts, so a third
  // connection holds the dumped tables against writes meanwhile. When that
  // lock is not had quickly (no privilege, a long write transaction) or no
  // second connection is free, the dump reads over one connection.
  Status snapshot() {
    if (!sharedSnapshots())
      if (Status st = startSnapshot(*conn); !st) return st;
    inTx = true;
    return {};
  }

  void end(db::Conn& c) {
    if (inTx) (void)c.exec("ROLLBACK");
    // The session's own settings (time zone, time-outs) end with it.
    c.discard();
  }

  // Whether the main and the helpers' snapshots all started under the lock.
  bool sharedSnapshots() {
    std::string list;
    for (const auto& t : tables) {
      if (t.isView) continue;
      list += list.empty() ? "LOCK TABLES " : ", ";
      list += t.NameEsc() + " READ";
    }
    if (list.empty() || kReaders < 2) return false;
    // Every connection is had before the lock is asked for: writers that the
    // lock holds up keep their pooled connections meanwhile, so waiting for
    // the pool while holding it could wait for good. And none is waited for:
    // two dumps each holding some and waiting for more would wait for each
    // other; with fewer free, fewer readers do.
    auto locker = data.Connection->tryTake();
    if (!locker) return false;
    bool ok = true;
    while (ok && helpers.size() + 1 < kReaders) {
      auto h = data.Connection->tryTake();
      if (!h) break;
      helpers.push_back(std::move(*h));
      ok = static_cast<bool>(prepareSession(*helpers.back()));
    }
    // Writers queue behind a waiting lock request, so it waits briefly.
    ok = ok && !helpers.empty() && (*locker)->exec("SET SESSION lock_wait_timeout=1") &&
         (*locker)->exec(list);
    if (ok) {
      for (auto& h : helpers)
        ok = ok && startSnapshot(*h);
      ok = ok && startSnapshot(*conn);
      (void)(*locker)->exec("UNLOCK TABLES");
    }
    (*locker)->discard();
    if (!ok) {
      // A main snapshot started before the failure is started again by the
      // caller (which ends this one).
      for (auto& h : helpers) {
        (void)h->exec("ROLLBACK");
        h->discard();
      }
      helpers.clear();
    }
    return ok;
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
    int field = -1, extra = -1, type = -1, key = -1;
    for (size_t i = 0; i < rows->names.size(); ++i) {
      const auto& n = rows->names[i];
      if (n == "Field" || n == "field") field = static_cast<int>(i);
      if (n == "Extra" || n == "extra") extra = static_cast<int>(i);
      if (n == "Type" || n == "type") type = static_cast<int>(i);
      if (n == "Key" || n == "key") key = static_cast<int>(i);
    }
    if (field < 0 || extra < 0) return fail("database column information is malformed");
    int keyParts = 0;
    std::string intKey;
    for (const auto& r : rows->rows) {
      const std::string& name = r[static_cast<size_t>(field)].text;
      if (key >= 0 && r[static_cast<size_t>(key)].text == "PRI") {
        ++keyParts;
        if (type >= 0 && isIntegerType(r[static_cast<size_t>(type)].text)) intKey = name;
      }
      if (r[static_cast<size_t>(extra)].text.find("VIRTUAL") != std::string::npos) continue;
      t.cols.push_back(name);
    }
    if (keyParts == 1) t.intKey = std::move(intKey);
    return {};
  }

  // The smallest and largest key of the table's rows; none when it has none.
  Result<std::optional<std::pair<RangeReads::Key, RangeReads::Key>>> keyBounds(const Table& t) {
    const std::string key = quoteIdent(t.intKey);
    auto rows = conn->query("SELECT MIN(" + key + "), MAX(" + key + ") FROM " + t.NameEsc());
    if (!rows) return rows.error();
    if (rows->rows.empty() || rows->rows[0].size() < 2 || rows->rows[0][0].isNull() ||
        rows->rows[0][1].isNull())
      return std::optional<std::pair<RangeReads::Key, RangeReads::Key>>();
    auto parse = [](const std::string& text) -> std::optional<RangeReads::Key> {
      if (!isIntegerText(text)) return std::nullopt;
      RangeReads::Key v = 0;
      for (char c : text)
        if (c != '-') v = v * 10 + (c - '0');
      return text[0] == '-' ? -v : v;
    };
    auto lo = parse(rows->rows[0][0].text), hi = parse(rows->rows[0][1].text);
    if (!lo || !hi || *lo > *hi) return fail("mysqldump: unexpected key values in " + t.Name);
    return std::optional(std::pair(*lo, *hi));
  }

  // The producer: the table's rows, read by one reader or several, packed into
  // INSERT statements handed over whole, each at most MaxAllowedPacket long
  // unless a single row is longer.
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

    bool ranges = false;
    RangeReads reads(select, quoteIdent(t.intKey));
    if (!helpers.empty() && !t.intKey.empty()) {
      auto ends = keyBounds(t);
      if (!ends) {
        t.Err = ends.error();
        return;
      }
      if (*ends) {
        reads.bound((*ends)->first, (*ends)->second);
        ranges = true;
      }
    }
    auto reader = [&reads, utcTimes = conn->utcTimes()](db::Conn& c) {
      TimeRenderer local(utcTimes), utc(true);
      reads.read(c, local, utc);
    };
    std::vector<std::thread> readers;
    struct Joiner {
      RangeReads& reads;
      std::vector<std::thread>& threads;
      ~Joiner() {
        reads.cancel();
        for (auto& th : threads)
          th.join();
      }
    } joiner{reads, readers};
    readers.emplace_back([&] { reader(*conn); });
    if (ranges)
      for (auto& h : helpers)
        readers.emplace_back([&reader, c = h.get()] { reader(*c); });

    const size_t limit = data.MaxAllowedPacket;
    buf.clear();
    Part part;
    while (reads.next(part)) {
      size_t from = 0;
      for (size_t end : part.ends) {
        std::string_view tuple(part.text.data() + from, end - from);
        from = end;
        if (buf.empty()) {
          // Room for a whole statement at once: one under the limit never
          // grows its buffer (a copy of megabytes), and a reused buffer has it.
          buf.reserve(std::min(limit, kMaxReserve) + 2);
          buf += head;
        } else if (buf.size() + 1 + tuple.size() > limit) {
          buf += ';';
          if (!q.put(buf)) return;  // the writer left
          buf.reserve(std::min(limit, kMaxReserve) + 2);
          buf += head;
        } else {
          buf += ',';
        }
        buf += tuple;
      }
    }
    if (auto e = reads.error()) {
      t.Err = std::move(*e);
      return;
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
        if (Status st = snapshot(); !st) return st.error();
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
