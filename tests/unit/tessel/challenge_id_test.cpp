/*
 * Drives the id generator with fixed inputs and compares raw bytes and encoded text with known
 * values, where the calls on one generator must keep their order because its counter advances with
 * each.
 */
#include "tessel/challenge_id.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace zelta::tessel {
namespace {

TEST(ChallengeId, EncodesBase32HexMostSignificantFirst) {
  // Expected texts from Python's base64.b32hexencode(...).lower()[:20].
  struct Case {
    RawId raw;
    const char* text;
  };
  // Twelve bytes give 96 bits but twenty digits hold 100, so the last digit is one real bit and
  // four zeros: a lone lowest bit becomes 10000 in binary, or 16, written g.
  const Case cases[] = {
      {{0x4d, 0x88, 0xe1, 0x5b, 0x60, 0xf4, 0x86, 0xe4, 0x28, 0x41, 0x2d, 0xc9},
       "9m4e2mr0ui3e8a215n4g"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "00000000000000000000"},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
       "vvvvvvvvvvvvvvvvvvvg"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "0000000000000000000g"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(encodeId(c.raw), c.text);
}

TEST(ChallengeId, LaysOutTimeMachineProcessAndCounter) {
  IdGenerator gen(0xabcdef, 0x1234, 0xfffffe);
  RawId a = gen.nextRaw(0x5f5e1000);
  // The fields are big-endian: four bytes of time, three of machine, two of process, three of
  // counter.
  EXPECT_EQ(a, (RawId{0x5f, 0x5e, 0x10, 0x00, 0xab, 0xcd, 0xef, 0x12, 0x34, 0xff, 0xff, 0xfe}));
  RawId b = gen.nextRaw(0x5f5e1000);
  EXPECT_EQ(b[11], 0xff);
  RawId c = gen.nextRaw(0x5f5e1001);  // the counter wraps within its 3 bytes
  EXPECT_EQ(c[9], 0);
  EXPECT_EQ(c[10], 0);
  EXPECT_EQ(c[11], 0);
}

TEST(ChallengeId, IdsAreUniqueAndSortByCreationTime) {
  IdGenerator gen(1, 2, 3);
  std::vector<std::string> ids;
  for (std::time_t t = 1700000000; t < 1700000010; t++)
    for (int i = 0; i < 100; i++)
      ids.push_back(encodeId(gen.nextRaw(t)));
  // Text order follows time because time leads and the digits ascend in ASCII; within a second the
  // counter decides, and from 3 it cannot wrap in 1000 ids.
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
  IdGenerator live;
  std::string id = live.next();
  ASSERT_EQ(id.size(), 20u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdefghijklmnopqrstuv"), std::string::npos);
  EXPECT_NE(live.next(), id);
}

}  // namespace
}  // namespace zelta::tessel
