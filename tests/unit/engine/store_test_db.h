/*
 * Gives engine tests a throwaway database and a connection to it that can be broken on demand.
 * TestDatabase uses an administrative pool to create and drop the database, hands an ordinary pool
 * to the test, and keeps a one-connection pool for fixture batches. Relay runs a thread that works
 * its sockets; the test's thread posts a command and blocks until that thread has carried it out.
 * Passing Relay::port() to TestDatabase::dsn() gives settings that go through the relay, while the
 * fixture's own pools still reach the server directly.
 */
#pragma once
// A database of its own for each test on the private MariaDB that
// scripts/test.sh starts (ZELTA_TEST_DB_PORT, ZELTA_TEST_DB_PASSWORD), made
// from the installation's schema file and dropped afterwards; and a TCP
// relay in front of the server whose cut and restore stand for the database
// going away and coming back.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/db.h"

namespace zelta::engine::testing {

class TestDatabase {
 public:
  // False (and the test skipped by the caller) when no server is configured.
  static bool available() {
    return std::getenv("ZELTA_TEST_DB_PORT") && std::getenv("ZELTA_TEST_DB_PASSWORD");
  }

  // Server settings without a database.
  static db::Dsn serverDsn() {
    db::Dsn d;
    d.user = "root";
    // Both variables must be set, since neither the string nor atoi may be given a null pointer;
    // check available() first.
    d.password = std::getenv("ZELTA_TEST_DB_PASSWORD");
    d.host = "127.0.0.1";
    d.port = static_cast<unsigned>(std::atoi(std::getenv("ZELTA_TEST_DB_PORT")));
    d.parseTime = true;
    return d;
  }

  TestDatabase() {
    static std::atomic<int> counter{0};
    // The process id separates test programs running side by side, the counter separates databases
    // within one: process 4711 gets zelta_engine_4711_1, then zelta_engine_4711_2.
    name_ = "zelta_engine_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
    db::Dsn admin = serverDsn();
    admin.multiStatements = true;
    auto pool = db::Pool::open(admin, 2, 1);
    EXPECT_TRUE(pool);
    admin_ = std::move(*pool);
    auto conn = admin_->take();
    EXPECT_TRUE(conn) << conn.err();
    // The drop clears a leftover of the same name. USE has to come before the schema because the
    // administrative settings name no database.
    auto st = (*conn)->exec("DROP DATABASE IF EXISTS " + name_ + "; CREATE DATABASE " + name_ +
                            " CHARACTER SET utf8mb4; USE " + name_ + ";\n" + schema());
    EXPECT_TRUE(st) << st.err();
    (*conn)->discard();  // its current database is ours; give no one else that
    auto own = db::Pool::open(dsn(), 4, 2);
    EXPECT_TRUE(own);
    pool_ = std::move(*own);
    db::Dsn batches = dsn();
    batches.multiStatements = true;
    auto multi = db::Pool::open(batches, 1, 1);
    EXPECT_TRUE(multi);
    batches_ = std::move(*multi);
  }
  ~TestDatabase() {
    // Our own connections to the database are closed before it is dropped, so references from
    // pool() end here. A failed drop is ignored and does not fail the test.
    pool_.reset();
    batches_.reset();
    auto conn = admin_->take();
    if (conn) (void)(*conn)->exec("DROP DATABASE IF EXISTS " + name_);
  }

  db::Dsn dsn(unsigned port = 0) const {
    db::Dsn d = serverDsn();
    d.database = name_;
    if (port) d.port = port;
    return d;
  }
  db::Pool& pool() { return *pool_; }
  const std::string& name() const { return name_; }

  // Runs statements without placeholders, several separated by ';'
  // (fixtures only).
  void run(const std::string& sql) {
    auto conn = batches_->take();
    // A failed ASSERT returns from run() only; the calling test carries on, marked as failed.
    ASSERT_TRUE(conn) << conn.err();
    auto st = (*conn)->exec(sql);
    ASSERT_TRUE(st) << sql << ": " << st.err();
  }

 private:
  static std::string schema() {
    std::ifstream in(std::string(ZELTA_TESTS_DIR) + "/../schema/schema.sql");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string name_;
  std::unique_ptr<db::Pool> admin_;
  std::unique_ptr<db::Pool> pool_;
  std::unique_ptr<db::Pool> batches_;
};

// Forwards loopback connections to a target port. cut() closes the listener
// and every relayed connection (the server is away: new connections are
// refused); restore() listens on the same port again.
class Relay {
 public:
  explicit Relay(unsigned targetPort) : target_(targetPort) {
    // Listening before the thread starts makes port() valid as soon as the constructor returns.
    listen();
    thread_ = std::thread([this] { loop(); });
  }
  ~Relay() {
    command(Cmd::Quit);
    thread_.join();
  }
  unsigned port() const { return port_; }
  void cut() { command(Cmd::Cut); }
  void restore() { command(Cmd::Restore); }

 private:
  enum class Cmd { None, Cut, Restore, Quit };

  void listen() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // Connections closed by a cut can linger on this port; without the option restore() could fail
    // to bind it again.
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 on the first call lets the system choose; getsockname below stores the choice, so a
    // later call binds the same port.
    a.sin_port = htons(static_cast<uint16_t>(port_));
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 64) != 0) {
      ADD_FAILURE() << "relay cannot listen";
      return;
    }
    socklen_t len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }

  int connectTarget() const {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(target_));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  // cmd_ is both request and acknowledgement: the loop sets it back to None when done. One thread
  // at a time may command, or a second request would overwrite the first, and nothing answers
  // after Quit.
  void command(Cmd c) {
    std::unique_lock lk(mu_);
    cmd_ = c;
    done_.wait(lk, [&] { return cmd_ == Cmd::None; });
  }

  void closeAll() {
    for (auto& [a, b] : pairs_) {
      close(a);
      close(b);
    }
    pairs_.clear();
  }

  void loop() {
    for (;;) {
      {
        // The command is carried out under the lock, so cut() returns only once the sockets are
        // closed.
        std::lock_guard lk(mu_);
        if (cmd_ != Cmd::None) {
          Cmd c = cmd_;
          if (c == Cmd::Cut || c == Cmd::Quit) {
            closeAll();
            if (listener_ >= 0) close(listener_);
            listener_ = -1;
          } else if (c == Cmd::Restore && listener_ < 0) {
            listen();
          }
          cmd_ = Cmd::None;
          done_.notify_all();
          if (c == Cmd::Quit) return;
        }
      }
      // Rebuilt each round: the listener first if there is one, then two entries per pair. With a
      // listener, pair 1 sits at indexes 3 and 4.
      std::vector<pollfd> fds;
      if (listener_ >= 0) fds.push_back({listener_, POLLIN, 0});
      for (auto& [a, b] : pairs_) {
        fds.push_back({a, POLLIN, 0});
        fds.push_back({b, POLLIN, 0});
      }
      // Nothing wakes the poll for a command, so the 20 ms limit bounds the wait on an idle relay.
      if (poll(fds.data(), fds.size(), 20) <= 0) continue;
      size_t i = 0;
      if (listener_ >= 0) {
        if (fds[0].revents & POLLIN) {
          int c = accept(listener_, nullptr, nullptr);
          int t = c >= 0 ? connectTarget() : -1;
          if (t >= 0) {
            pairs_.emplace_back(c, t);
          } else if (c >= 0) {
            close(c);
          }
        }
        i = 1;
      }
      std::vector<size_t> dead;
      // Counts the polled pairs, not pairs_, which may just have grown: five entries with a
      // listener make (5 - 1) / 2 = 2 pairs, even if a third was accepted above.
      for (size_t p = 0; p < (fds.size() - i) / 2; ++p) {
        for (int side = 0; side < 2; ++side) {
          const pollfd& f = fds[i + 2 * p + side];
          if (!(f.revents & (POLLIN | POLLHUP | POLLERR))) continue;
          int to = side == 0 ? pairs_[p].second : pairs_[p].first;
          char buf[16384];
          ssize_t n = read(f.fd, buf, sizeof buf);
          bool ok = n > 0;
          for (ssize_t off = 0; ok && off < n;) {
            // send may take only part of the buffer, hence the loop. MSG_NOSIGNAL turns a closed
            // peer into an error instead of a SIGPIPE that would end the test program.
            ssize_t w = send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
            ok = w > 0;
            off += w;
          }
          if (!ok) {
            dead.push_back(p);
            // Leaving the pair at once keeps its index from entering dead twice, which would close
            // and erase a wrong pair.
            break;
          }
        }
      }
      // Back to front, because erasing shifts later indexes: with 0 and 2 dead, erasing 0 first
      // would move pair 2 to index 1.
      for (auto it = dead.rbegin(); it != dead.rend(); ++it) {
        close(pairs_[*it].first);
        close(pairs_[*it].second);
        pairs_.erase(pairs_.begin() + static_cast<long>(*it));
      }
    }
  }

  unsigned target_;
  unsigned port_ = 0;
  int listener_ = -1;
  // The accepted client's socket first, the target's second. Only the loop thread touches the
  // list, so it needs no lock.
  std::vector<std::pair<int, int>> pairs_;
  std::mutex mu_;
  std::condition_variable done_;
  Cmd cmd_ = Cmd::None;
  std::thread thread_;
};

}  // namespace zelta::engine::testing
