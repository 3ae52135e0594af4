// The bare fetch of every row of waf_sites with MariaDB Connector/C: one
// connection, the query sent ROUNDS times, each result read to its last byte.
// Prints one line per round: "fetch <milliseconds> <rows> <bytes>".
//
//   sites_fetch HOST PORT USER PASSWORD DATABASE ROUNDS

#include <mysql.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: sites_fetch HOST PORT USER PASSWORD DATABASE ROUNDS\n");
    return 2;
  }
  MYSQL* c = mysql_init(nullptr);
  if (!mysql_real_connect(c, argv[1], argv[3], argv[4], argv[5],
                          static_cast<unsigned>(std::atoi(argv[2])), nullptr, 0)) {
    std::fprintf(stderr, "connect: %s\n", mysql_error(c));
    return 1;
  }
  mysql_set_character_set(c, "utf8mb4");
  const int rounds = std::atoi(argv[6]);
  for (int i = 0; i < rounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    if (mysql_query(c, "SELECT * FROM waf_sites") != 0) {
      std::fprintf(stderr, "query: %s\n", mysql_error(c));
      return 1;
    }
    MYSQL_RES* res = mysql_use_result(c);
    unsigned fields = mysql_num_fields(res);
    size_t rows = 0, bytes = 0;
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      unsigned long* len = mysql_fetch_lengths(res);
      for (unsigned f = 0; f < fields; ++f)
        bytes += row[f] ? len[f] : 0;
      ++rows;
    }
    mysql_free_result(res);
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::printf("fetch %.3f %zu %zu\n", ms, rows, bytes);
  }
  mysql_close(c);
  return 0;
}
