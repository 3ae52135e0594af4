#!/usr/bin/env bash
# Fills a database with a busy installation's attack logs, generated on the
# server (MariaDB's sequence engine) rather than sent row by row:
#
#   bench/logs/fixture.sh ROWS DATABASE [mariadb client options...]
#
# ROWS log rows over the last 400 days, ROWS/100 of them in the last 24 hours
# (100,000 at ten million), ids growing with time as the engine writes them;
# 20 users, 200 rules of which 8 are deleted (their logs stay), a few hot
# attacking addresses among many, 50 hosts, a dozen locations; and 400 days of
# traffic counters for the 50 hosts. The tables waf_users, waf_rules, waf_logs
# and waf_stats of DATABASE are emptied first; the schema file creates what is
# missing. The password, if any, goes in MYSQL_PWD.
set -euo pipefail
ROWS=${1:?rows}
DB=${2:?database}
shift 2
HERE=$(cd "$(dirname "$0")" && pwd)
SCHEMA=$HERE/../../schema/schema.sql
CHUNK=1000000

sql() { mariadb --no-defaults "$@"; }

sql "$@" "$DB" <"$SCHEMA"

{
  cat <<SQL
SET SESSION sql_log_bin = 0;
TRUNCATE waf_logs;
TRUNCATE waf_stats;
TRUNCATE waf_rules;
DELETE FROM waf_users;
SET @n = $ROWS;
SET @recent = GREATEST(1, LEAST(@n, @n DIV 100));
SET @old = @n - @recent;
SET @now = NOW();
SET @start = @now - INTERVAL 400 DAY;
SET @oldspan = 399 * 86400 - 1;

-- Secondary indexes are built once after the load: sorted builds are far
-- quicker than keeping eight random-order indexes up to date row by row.
SELECT CONCAT('ALTER TABLE waf_logs ', GROUP_CONCAT(CONCAT('ADD INDEX ', index_name, ' (', cols, ')') SEPARATOR ', '))
  INTO @addIndexes
  FROM (SELECT index_name, GROUP_CONCAT(column_name ORDER BY seq_in_index) AS cols
          FROM information_schema.statistics
         WHERE table_schema = DATABASE() AND table_name = 'waf_logs' AND index_name <> 'PRIMARY'
         GROUP BY index_name) x;
SELECT CONCAT('ALTER TABLE waf_logs ', GROUP_CONCAT(DISTINCT CONCAT('DROP INDEX ', index_name) SEPARATOR ', '))
  INTO @dropIndexes
  FROM information_schema.statistics
 WHERE table_schema = DATABASE() AND table_name = 'waf_logs' AND index_name <> 'PRIMARY';
SET @dropIndexes = IFNULL(@dropIndexes, 'DO 0');
SET @addIndexes = IFNULL(@addIndexes, 'DO 0');
PREPARE s FROM @dropIndexes; EXECUTE s; DEALLOCATE PREPARE s;

INSERT INTO waf_users (id, usr, pwd, role, first)
SELECT seq, CONCAT('user', seq), '', IF(seq = 1, '0', IF(seq % 3 = 0, '2', '1')), 0 FROM seq_1_to_20;

INSERT INTO waf_rules (id, uid, level, name, type, description, content)
SELECT seq, 1 + seq % 20, ELT(1 + seq % 4, 'low', 'medium', 'high', 'critical'),
       CONCAT(ELT(1 + seq % 8, 'SQL注入', 'XSS', '命令注入', '路径遍历', '扫描器', '恶意爬虫', '文件包含', 'CC攻击'), '-', seq),
       '0', '', ''
  FROM seq_1_to_200;
SQL
  lo=1
  while [ "$lo" -le "$ROWS" ]; do
    hi=$((lo + CHUNK - 1))
    [ "$hi" -le "$ROWS" ] || hi=$ROWS
    cat <<SQL
INSERT INTO waf_logs (id, uid, ip, host, url, data, country, province, city, latitude, longitude, rule_id, update_time)
SELECT seq,
       1 + h1 % 20,
       IF(h1 % 10 < 3,
          CONCAT('45.', 10 + h3 % 50, '.', (h3 DIV 50) % 4, '.7'),
          CONCAT(1 + h1 % 223, '.', (h1 DIV 223) % 256, '.', (h2 DIV 97) % 256, '.', 1 + h3 % 254)),
       CONCAT('www.site', h2 % 50, '.com'),
       CONCAT('/', ELT(1 + h3 % 8, 'api', 'login', 'admin', 'shop', 'search', 'static', 'wp-admin', 'cgi-bin'),
              '/', h1 % 1000, '?id=', h2 % 100000),
       CONCAT(ELT(1 + h1 % 6, 'id=1'' or ''1''=''1', '<script>alert(1)</script>', '../../etc/passwd',
                  'union select 1,2,3', '\${jndi:ldap://x/a}', 'cmd=;cat /etc/passwd'), ' #', h2 % 1000),
       ELT(1 + loc, '中国', '中国', '中国', '中国', '中国', '中国', '美国', '美国', '俄罗斯', '德国', '荷兰', ''),
       ELT(1 + loc, '广东', '北京', '上海', '浙江', '江苏', '四川', '加利福尼亚', '弗吉尼亚', '', '', '', ''),
       ELT(1 + loc, '深圳', '北京', '上海', '杭州', '南京', '成都', '洛杉矶', '阿什本', '莫斯科', '法兰克福', '阿姆斯特丹', ''),
       ELT(1 + loc, 22.54, 39.90, 31.23, 30.27, 32.06, 30.57, 34.05, 39.04, 55.76, 50.11, 52.37, 0),
       ELT(1 + loc, 114.06, 116.41, 121.47, 120.15, 118.80, 104.07, -118.24, -77.49, 37.62, 8.68, 4.90, 0),
       IF(h2 % 4 = 0, 1 + (h2 DIV 4) % 200, 1 + (h2 DIV 7) % 20),
       IF(seq <= @old,
          @start + INTERVAL (seq * @oldspan DIV GREATEST(@old, 1)) SECOND,
          @now - INTERVAL 1 DAY + INTERVAL ((seq - @old) * 86399 DIV @recent) SECOND)
  FROM (SELECT seq, CRC32(seq) AS h1, CRC32(seq * 7 + 3) AS h2, CRC32(seq * 13 + 5) AS h3,
               CRC32(seq * 31 + 11) % 12 AS loc
          FROM seq_${lo}_to_${hi}) s;
SQL
    lo=$((hi + 1))
  done
  cat <<SQL
-- Deleted rules: their logs stay and show no name.
DELETE FROM waf_rules WHERE id % 25 = 0;

INSERT INTO waf_stats (host, day, visits, clients, update_time)
SELECT CONCAT('www.site', h.seq, '.com'),
       DATE_FORMAT(CURDATE() - INTERVAL d.seq DAY, '%Y-%m-%d'),
       1000 + CRC32(d.seq * 50 + h.seq) % 90000,
       100 + CRC32(d.seq * 50 + h.seq + 7) % 9000,
       IF(d.seq = 0, @now, CURDATE() - INTERVAL d.seq DAY + INTERVAL 86399 SECOND)
  FROM seq_0_to_399 d CROSS JOIN seq_0_to_49 h;

PREPARE s FROM @addIndexes; EXECUTE s; DEALLOCATE PREPARE s;
ANALYZE TABLE waf_logs, waf_stats, waf_rules;
SQL
} | sql "$@" "$DB" >/dev/null
