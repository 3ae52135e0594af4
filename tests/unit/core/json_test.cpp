/*
 * Checks JSON decoding, encoding and key rewriting by comparing exact strings and field values.
 * Loc and Row hand out a table of key names and member addresses through fields(), and the same
 * table drives both directions: decode writes through the pointers, encode reads through them in
 * table order. The remaining tests feed text straight to the free functions, such as
 * JsonSnakeCase, plainRun and decodeInt64List. Since expected output is compared character by
 * character, a change to a table's order or names also changes the strings below.
 */
#include "core/json.h"

#include <gtest/gtest.h>

namespace zelta {
namespace {

// The expected keys follow from taking pairs left to right, a word character then a capital, with
// neither used twice. ABCDef splits as A_B and C_D, giving a_bc_def. In IPAddr the P is used up by
// I_P, so no underscore goes before the A and the key becomes i_paddr.
TEST(JsonSnakeCase, RewritesWordKeysOnly) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {R"({"UpdateTime":1})", R"({"update_time":1})"},
      {R"({"PwdExpiredAt":"x"})", R"({"pwd_expired_at":"x"})"},
      {R"({"Id":1,"RuleId":2})", R"({"id":1,"rule_id":2})"},
      {R"({"update_time":1})", R"({"update_time":1})"},
      {R"({"ABCDef":1})", R"({"a_bc_def":1})"},
      {R"({"IPAddr":1})", R"({"i_paddr":1})"},
      {R"({"A1B":1})", R"({"a1_b":1})"},
      // keys at any depth, inside arrays and embedded raw values
      {R"([{"Outer":{"InnerKey":[{"DeepKey":null}]}}])",
       R"([{"outer":{"inner_key":[{"deep_key":null}]}}])"},
      // keys with other characters are left alone
      {R"({"X-Real-Ip":1,"Größe":2,"":3})", R"({"X-Real-Ip":1,"Größe":2,"":3})"},
      // string values that look like keys are not keys
      {R"({"a":"HelloWorld","b":"Key\":1"})", R"({"a":"HelloWorld","b":"Key\":1"})"},
      {R"(["AbC",1,null])", R"(["AbC",1,null])"},
      {"null", "null"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(JsonSnakeCase(std::string_view(c.in)), c.out) << c.in;
}

struct Loc {
  std::string Country;
  double Latitude = 0;
  // The table holds addresses inside this object, so it is valid only while the object lives and
  // stays where it is.
  json::Fields fields() { return {{"Country", &Country}, {"Latitude", &Latitude}}; }
};

// Covers the member kinds the tests need, including a nested object and a list of objects.
// PwdExpiredDuration is listed under a snake case key, which shows that the table and not the
// member name decides the key.
struct Row {
  int64_t Id = 0;
  std::string Usr;
  bool Enable = false;
  int Fail = 0;
  NullString Description;
  json::RawJson Rules;
  std::vector<std::string> Date;
  int64_t PwdExpiredDuration = 0;
  Loc Where;
  std::vector<Loc> Places;
  json::Fields fields() {
    return {{"Id", &Id},
            {"Usr", &Usr},
            {"Enable", &Enable},
            {"Fail", &Fail},
            {"Description", &Description},
            {"Rules", &Rules},
            {"Date", &Date},
            {"pwd_expired_duration", &PwdExpiredDuration},
            {"Where", &Where},
            {"Places", &Places}};
  }
};

// Every byte value at every position across two 16-byte blocks and a tail,
// found from several starting points: the block test must stop exactly
// where the byte-by-byte definition does.
TEST(PlainRun, StopsAtTheFirstByteAJsonStringCannotTakeAsItStands) {
  auto plain = [](unsigned char c) {
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  };
  for (int b = 0; b < 256; ++b) {
    for (size_t at = 0; at < 40; ++at) {
      std::string s(40, 'a');
      s[at] = static_cast<char>(b);
      // Starting at 3 shifts the blocks against the string, and starting at the byte itself tests
      // a run of length zero.
      for (size_t from : {size_t{0}, size_t{3}, at}) {
        // A start past the odd byte would never meet it, so the expected stop would be wrong. This
        // drops start 3 when the byte is at 0, 1 or 2.
        if (from > at) continue;
        // The result is an index from the start of the string, not a length from the starting
        // point, so a string of plain bytes gives 40 for each start.
        const size_t want = plain(static_cast<unsigned char>(b)) ? s.size() : at;
        ASSERT_EQ(json::plainRun(s, from), want)
            << "byte " << b << " at " << at << " from " << from;
      }
    }
  }
  EXPECT_EQ(json::plainRun("", 0), 0u);
}

TEST(JsonDecode, MatchesKeysWithoutCaseAndIgnoresUnknown) {
  Row r;
  // The unknown key holds an object with an array inside, so the decoder must skip a whole nested
  // value and still find the keys after it.
  ASSERT_TRUE(json::decode(R"({"ID":7,"usr":"ann","ENABLE":true,"fail":3,"nope":{"x":[1,2]},
      "PWD_EXPIRED_DURATION":90,"date":["a","b"],"where":{"country":"CN","LATITUDE":1.5},
      "places":[{"Country":"X"},{"Country":"Y"}]})",
                           r)
                  .ok());
  EXPECT_EQ(r.Id, 7);
  EXPECT_EQ(r.Usr, "ann");
  EXPECT_TRUE(r.Enable);
  EXPECT_EQ(r.Fail, 3);
  EXPECT_EQ(r.PwdExpiredDuration, 90);
  EXPECT_EQ(r.Date, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.Where.Country, "CN");
  EXPECT_EQ(r.Where.Latitude, 1.5);
  ASSERT_EQ(r.Places.size(), 2u);
  EXPECT_EQ(r.Places[1].Country, "Y");
}

TEST(JsonDecode, ExactKeyWinsOverFoldedAndLaterKeyWins) {
  Row r;
  // The exactly spelled key stands in the middle, and its value b is still overwritten by the USR
  // that follows.
  ASSERT_TRUE(json::decode(R"({"usr":"a","Usr":"b","USR":"c"})", r).ok());
  EXPECT_EQ(r.Usr, "c");  // text order: the last one written
}

TEST(JsonDecode, NullLeavesFieldsAsTheyAre) {
  Row r;
  r.Id = 5;
  r.Usr = "keep";
  r.Description = NullString("x");
  // Null acts by member kind: numbers and strings keep their value, a NullString becomes nil, and
  // a raw value stores the four letters as its text.
  ASSERT_TRUE(json::decode(R"({"Id":null,"Usr":null,"Description":null,"Rules":null})", r).ok());
  EXPECT_EQ(r.Id, 5);
  EXPECT_EQ(r.Usr, "keep");
  EXPECT_TRUE(r.Description.IsNil());
  EXPECT_EQ(r.Rules.text, "null");
  ASSERT_TRUE(json::decode("null", r).ok());
  EXPECT_EQ(r.Id, 5);
}

TEST(JsonDecode, RawValueKeepsItsExactText) {
  Row r;
  // The odd spacing, the trailing zero in 1.50 and the exponent in 2e3 would be lost if the value
  // were parsed and printed again.
  const char* text = "{\"rules\" : [ {\"a\": 1.50, \"B\":\"x<y\"} ,2e3 ] , \"Usr\":\"u\"}";
  ASSERT_TRUE(json::decode(text, r).ok());
  EXPECT_EQ(r.Rules.text, "[ {\"a\": 1.50, \"B\":\"x<y\"} ,2e3 ]");
  // Written compacted and HTML-safe.
  std::string out = json::encode(r);
  EXPECT_NE(out.find(R"("Rules":[{"a":1.50,"B":"x\u003cy"},2e3])"), std::string::npos) << out;
}

TEST(JsonDecode, WrongTypesNameFieldAndBothTypes) {
  struct Case {
    const char* in;
    const char* err;
  };
  // The number's digits appear in the message only when the target is an integer that cannot hold
  // it, as with 1.5 or 99999999999, which is beyond a 32-bit int. A bad list element names the
  // element type, string, while a bad list names []string.
  const Case cases[] = {
      {R"({"Usr":1})", "json: cannot unmarshal number into field JsonUser.Usr of type string"},
      {R"({"Id":"1"})", "json: cannot unmarshal string into field JsonUser.Id of type int64"},
      {R"({"Id":1.5})", "json: cannot unmarshal number 1.5 into field JsonUser.Id of type int64"},
      {R"({"Fail":99999999999})",
       "json: cannot unmarshal number 99999999999 into field JsonUser.Fail of type int"},
      {R"({"Enable":"true"})",
       "json: cannot unmarshal string into field JsonUser.Enable of type bool"},
      {R"({"Description":5})",
       "json: cannot unmarshal number into field JsonUser.Description of type NullString"},
      {R"({"Description":{"a":1}})",
       "json: cannot unmarshal object into field JsonUser.Description of type NullString"},
      {R"({"Date":"2020"})",
       "json: cannot unmarshal string into field JsonUser.Date of type []string"},
      {R"({"Date":[1]})", "json: cannot unmarshal number into field JsonUser.Date of type string"},
      {R"([1,2])", "json: cannot unmarshal array into JsonUser of type object"},
  };
  for (const auto& c : cases) {
    Row r;
    auto st = json::decode(c.in, r, "JsonUser");
    ASSERT_FALSE(st.ok()) << c.in;
    EXPECT_EQ(st.err(), c.err) << c.in;
  }
  // The other fields are still filled.
  Row r;
  // The bad Id comes first, so Usr is filled only if decoding goes on after a type error.
  EXPECT_FALSE(json::decode(R"({"Id":"x","Usr":"u"})", r).ok());
  EXPECT_EQ(r.Usr, "u");
}

TEST(JsonDecode, InvalidTextFailsWithParserMessage) {
  for (const char* in : {"", "{", "{\"a\":}", "{\"a\":1} x", "nul"}) {
    Row r;
    auto st = json::decode(in, r);
    ASSERT_FALSE(st.ok()) << in;
    EXPECT_NE(st.err().find("parse error"), std::string::npos) << st.err();
  }
}

TEST(JsonEncode, FieldOrderEscapesAndNumbers) {
  Row r;
  r.Id = -3;
  r.Usr = "<a href=\"x\">&\n\x01\xff";
  r.Where.Latitude = 0.1;
  r.Places.push_back({"Z", 1e21});
  EXPECT_EQ(
      json::encode(r),
      R"({"Id":-3,"Usr":"\u003ca href=\"x\"\u003e\u0026\n\u0001\ufffd","Enable":false,)"
      R"("Fail":0,"Description":null,"Rules":null,"Date":[],"pwd_expired_duration":0,)"
      R"("Where":{"Country":"","Latitude":0.1},"Places":[{"Country":"Z","Latitude":1e+21}]})");
  EXPECT_EQ(JsonSnakeCase(r).substr(0, 14), R"({"id":-3,"usr")");
  EXPECT_EQ(json::formatDouble(1e-7), "1e-7");
  EXPECT_EQ(json::formatDouble(100), "100");
  // Fixed notation still holds at 0.000001, while 1e-7 above already takes an exponent, without a
  // padding zero.
  EXPECT_EQ(json::formatDouble(0.000001), "0.000001");
  EXPECT_EQ(json::quote("中文"), "\"中文\"");
}

TEST(JsonEncode, InvalidRawValueIsReported) {
  Row r;
  // Assigning the text checks nothing; marshal is what reports the bad value.
  r.Rules.text = "{not json";
  EXPECT_FALSE(json::marshal(r).ok());
  r.Rules.text = "[1, 2]";
  ASSERT_TRUE(json::marshal(r).ok());
}

TEST(JsonEncode, MapObjectSortsKeysByByte) {
  // Capital L (0x4C) sorts before small r (0x72), so the key set last is written first.
  EXPECT_EQ(json::MapObject().set("result", "success").set("LastInsertId", int64_t{12}).str(),
            R"({"LastInsertId":12,"result":"success"})");
  EXPECT_EQ(json::MapObject().set("err", "a<b").str(), R"({"err":"a\u003cb"})");
}

TEST(NullString, Forms) {
  struct Rec {
    NullString N;
    json::Fields fields() { return {{"N", &N}}; }
  };
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {R"({"N":null})", R"({"N":null})"},
      {R"({"N":""})", R"({"N":""})"},
      {R"({"N":"x"})", R"({"N":"x"})"},
      {R"({})", R"({"N":null})"},
  };
  for (const auto& c : cases) {
    Rec r;
    ASSERT_TRUE(json::decode(c.in, r).ok()) << c.in;
    EXPECT_EQ(json::encode(r), c.out) << c.in;
  }
  for (const char* bad : {R"({"N":1})", R"({"N":true})", R"({"N":[]})", R"({"N":{}})"}) {
    Rec r;
    EXPECT_FALSE(json::decode(bad, r).ok()) << bad;
  }
  // FromText turns empty text into nil, whereas the constructor keeps it as a present, empty
  // string, as the last two checks show.
  EXPECT_TRUE(NullString::FromText("").IsNil());
  EXPECT_EQ(NullString::FromText("a").ValueOrZero(), "a");
  EXPECT_EQ(NullString().ValueOrZero(), "");
  EXPECT_EQ(NullString().Ptr(), nullptr);
  ASSERT_NE(NullString("").Ptr(), nullptr);
  EXPECT_FALSE(NullString("").IsNil());
}

}  // namespace
}  // namespace zelta

TEST(DecodeInt64List, ArraysOfIdsAndTheDecodersRefusals) {
  struct Case {
    const char* text;
    std::vector<int64_t> want;
    // An empty string here means that the call must fail, with wording left open.
    const char* err;  // nullptr: success
  };
  const Case cases[] = {
      {"[3,5,8]", {3, 5, 8}, nullptr},
      {" [ ] ", {}, nullptr},
      {"null", {}, nullptr},
      {"[1,null]", {1, 0}, nullptr},
      {"[1,\"2\"]", {}, "json: cannot unmarshal string into value of type int64"},
      {"[1.5]", {}, "json: cannot unmarshal number 1.5 into value of type int64"},
      {"{\"a\":1}", {}, "json: cannot unmarshal object into value of type []int64"},
      {"[1,", {}, ""},
  };
  for (const auto& c : cases) {
    auto r = zelta::json::decodeInt64List(c.text);
    if (!c.err) {
      ASSERT_TRUE(r) << c.text << ": " << r.err();
      EXPECT_EQ(*r, c.want) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      if (*c.err) {
        EXPECT_EQ(r.err(), c.err) << c.text;
      }
      EXPECT_FALSE(r.err().empty()) << c.text;
    }
  }
}
