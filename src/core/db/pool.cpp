// The process-wide pool: connections opened on demand up to a limit, kept
// idle up to another, replaced when the server dropped them.

#include <errmsg.h>

#include <memory>
#include <mutex>
#include <string>

#include "core/db/driver.h"

namespace zelta::db {

namespace {

bool isNetworkErrno(unsigned e) {
  return e == CR_CONNECTION_ERROR || e == CR_CONN_HOST_ERROR || e == CR_UNKNOWN_HOST ||
         e == CR_SERVER_GONE_ERROR || e == CR_SERVER_LOST || e == CR_IPSOCK_ERROR ||
         e == CR_SERVER_LOST_EXTENDED;
}

}  // namespace

Error errorOf(unsigned code, const char* sqlstate, const char* msg) {
  Error e;
  e.network = isNetworkErrno(code);
  // Codes from 2000 to 2999 belong to the client library. A server code keeps its number and state
  // in the text, as in "Error 1062 (23000): ...".
  if (code >= 2000 && code < 3000) {
    e.msg = msg;  // client-side: the driver's own text
  } else {
    e.msg = "Error " + std::to_string(code) + " (" + sqlstate + "): " + msg;
  }
  return e;
}

// Reads the last error stored in the handle, so it has to run before another call on `m` replaces
// it or mysql_close frees it.
Error connError(MYSQL* m) {
  return errorOf(mysql_errno(m), mysql_sqlstate(m), mysql_error(m));
}
Error stmtError(MYSQL_STMT* s) {
  return errorOf(mysql_stmt_errno(s), mysql_stmt_sqlstate(s), mysql_stmt_error(s));
}

// Opens one connection and hands its ownership to the caller. It touches neither the lock nor the
// `open` count; acquire reserves the slot before the call and gives it back on failure.
Result<MYSQL*> Pool::Impl::connect() {
  MYSQL* m = mysql_init(nullptr);
  if (!m) return fail("mysql_init: out of memory");
  const std::string charset = dsn.charset.empty() ? "utf8mb4" : dsn.charset;
  mysql_options(m, MYSQL_SET_CHARSET_NAME, charset.c_str());
  // Connecting is limited to 10 seconds when the DSN sets nothing, while unset read and write
  // timeouts stay at the driver's default.
  unsigned connectTimeout = dsn.timeoutSec ? dsn.timeoutSec : 10;
  mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
  if (dsn.readTimeoutSec) mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &dsn.readTimeoutSec);
  if (dsn.writeTimeoutSec) mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &dsn.writeTimeoutSec);
  // Reading files of the client host on the server's request is never wanted.
  unsigned zero = 0;
  mysql_options(m, MYSQL_OPT_LOCAL_INFILE, &zero);
  // With automatic reconnect off, a dropped connection shows up as an error, which the ping in
  // take() relies on to discard it.
  my_bool reconnect = 0;
  mysql_options(m, MYSQL_OPT_RECONNECT, &reconnect);
  unsigned long flags = 0;
  if (dsn.multiStatements) flags |= CLIENT_MULTI_STATEMENTS;
  // For "unix" the DSN's host field holds the socket path, and the name "localhost" makes the
  // client library use that socket.
  const char* host = dsn.net == "unix" ? "localhost" : dsn.host.c_str();
  const char* socket = dsn.net == "unix" ? dsn.host.c_str() : nullptr;
  if (!mysql_real_connect(m, host, dsn.user.c_str(), dsn.password.c_str(),
                          dsn.database.empty() ? nullptr : dsn.database.c_str(),
                          dsn.net == "unix" ? 0 : dsn.port, socket, flags)) {
    Error e = connError(m);
    mysql_close(m);
    return e;
  }
  return m;
}

// Tries an idle connection first, then a free slot, and waits when neither exists. `open` counts
// idle and leased connections plus those still being connected. With `fresh` set an idle
// connection is not handed out, only closed to free its slot.
Result<Leased> Pool::Impl::acquire(bool fresh) {
  std::unique_lock lk(mu);
  for (;;) {
    if (!fresh && !idle.empty()) {
      // The most recently released connection is taken from the back, so the longest idle ones
      // gather at the front.
      MYSQL* m = idle.back();
      idle.pop_back();
      return Leased{m, true};
    }
    if (open < maxOpen) {
      // The slot is reserved under the lock, before the slow connect, so parallel callers cannot
      // go past maxOpen together.
      ++open;
      break;
    }
    if (fresh && !idle.empty()) {
      // Make room for a new connection by closing an idle one.
      MYSQL* m = idle.front();
      idle.pop_front();
      // Closing may talk to the server, so it runs without the lock. Another thread can take the
      // freed slot afterwards, hence the new pass through the loop.
      lk.unlock();
      mysql_close(m);
      lk.lock();
      --open;
      continue;
    }
    cv.wait(lk);
  }
  lk.unlock();
  auto m = connect();
  if (!m) {
    // Returns the reserved slot and wakes a waiter, which could otherwise sleep on although a
    // connection may be opened again.
    std::lock_guard g(mu);
    --open;
    cv.notify_one();
    return m.error();
  }
  return Leased{*m, false};
}

// Ends a lease: the connection goes back to idle, or is closed when it is bad or maxIdle is
// reached. Either way one waiter can go on, with the idle connection or with the freed slot.
void Pool::Impl::release(MYSQL* m, bool bad) {
  std::unique_lock lk(mu);
  if (!bad && static_cast<int>(idle.size()) < maxIdle) {
    idle.push_back(m);
  } else {
    --open;
    lk.unlock();
    mysql_close(m);
    lk.lock();
  }
  cv.notify_one();
}

Pool::Pool(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Closes what is idle at this moment; a connection still leased is not in that list and is not
// closed here.
Pool::~Pool() {
  for (MYSQL* m : impl_->idle)
    mysql_close(m);
}

// Makes no connection yet, so a wrong host or password first shows when a connection is acquired.
Result<std::unique_ptr<Pool>> Pool::open(const Dsn& dsn, int maxOpen, int maxIdle) {
  static std::once_flag once;
  // mysql_library_init is not thread-safe, and mysql_init would call it implicitly from whichever
  // threads connect first.
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
  auto impl = std::make_unique<Impl>();
  impl->dsn = dsn;
  impl->maxOpen = maxOpen;
  impl->maxIdle = maxIdle;
  return std::unique_ptr<Pool>(new Pool(std::move(impl)));
}

// Placeholders are expanded before a connection is leased, so a wrong argument count costs no
// connection.
Result<ExecResult> Pool::execv(std::string_view sql, const std::vector<Value>& args) {
  auto ex = expandIn(sql, args);
  if (!ex) return ex.error();
  return impl_->withConn([&](MYSQL* m, bool& retryable) -> Result<ExecResult> {
    ExecResult res;
    Status st = runStmt(m, ex->first, ex->second, impl_->dsn.parseTime, impl_->dsn.utc, retryable,
                        nullptr, &res);
    if (!st) return st.error();
    return res;
  });
}

Result<Rows> Pool::queryv(std::string_view sql, const std::vector<Value>& args) {
  auto ex = expandIn(sql, args);
  if (!ex) return ex.error();
  return impl_->withConn([&](MYSQL* m, bool& retryable) -> Result<Rows> {
    Rows rows;
    Status st = runStmt(m, ex->first, ex->second, impl_->dsn.parseTime, impl_->dsn.utc, retryable,
                        &rows, nullptr);
    if (!st) return st.error();
    return rows;
  });
}

// The visitor runs while the connection is still leased and being read, so slow work in it keeps
// the connection from others. An error it returns ends the read and comes back as the status.
Status Pool::queryEach(std::string_view sql, const std::vector<Value>& args, const RowVisitor& each,
                       std::vector<std::string>* names) {
  auto ex = expandIn(sql, args);
  if (!ex) return ex.error();
  auto r = impl_->withConn([&](MYSQL* m, bool& retryable) -> Result<int> {
    Status st = runStmt(m, ex->first, ex->second, impl_->dsn.parseTime, impl_->dsn.utc, retryable,
                        nullptr, nullptr, &each, names);
    if (!st) return st.error();
    return 0;
  });
  if (!r) return r.error();
  return {};
}

// Sends the text as it is, without placeholders. Several statements in one text need
// multiStatements in the DSN, and those that ran before a failing one stay applied.
Status Pool::execBatch(std::string_view sql) {
  auto r = impl_->withConn([&](MYSQL* m, bool&) -> Result<int> {
    // This result covers the first statement; errors of later ones appear while their results are
    // read.
    if (mysql_real_query(m, sql.data(), sql.size()) != 0) return connError(m);
    // Every result is walked so the connection is clean for the next user.
    if (Status st = drainResults(m); !st) return st.error();
    return 0;
  });
  if (!r) return r.error();
  return {};
}

Result<std::unique_ptr<Conn>> Pool::take() {
  // A dead idle connection is found by a cheap ping, so the holder's first
  // statement does not fail for it.
  for (int attempt = 0;; ++attempt) {
    // Attempts 0 and 1 may get an idle connection; from attempt 2 a new one is demanded, which
    // ends the loop because a new connection is not pinged.
    auto c = impl_->acquire(attempt >= 2);
    if (!c) return c.error();
    if (!c->reused || mysql_ping(c->m) == 0) return std::unique_ptr<Conn>(new Conn(*impl_, c->m));
    impl_->release(c->m, true);
  }
}

}  // namespace zelta::db
