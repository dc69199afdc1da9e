/*
 * Feeds single lines of text to decodeRequest and checks which ones give a request and what its
 * fields hold. The result is tested like an optional: false means the line was refused as a whole,
 * true means that id, op and the optional fields can be read. The refused lines break the JSON
 * grammar, the types of known keys or the rule against NUL bytes. The accepted ones cover unknown
 * and repeated keys, number limits and deep nesting. No state passes from one test to another.
 */
#include "base/request.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quillet {
namespace {

TEST(DecodeRequest, RejectsLinesThatBreakTheTypeRules) {
  const char* unreadable[] = {
      "   ",
      "not json",
      "[]",
      "\"hello\"",
      "7",
      "null",
      "{}",
      R"({"id":"a"})",
      R"({"op":"hello"})",
      R"({"id":7,"op":"hello"})",
      R"({"id":null,"op":"hello"})",
      R"({"id":"a","op":true})",
      R"({"id":"a","op":"hello","start":"3"})",  // a key the op never reads still counts
      R"({"id":"a","op":"hello","start":true})",
      R"({"id":"a","op":"hello","end":[1]})",
      R"({"id":"a","op":"hello","source":3})",
      R"({"id":"a","op":"hello","target":{}})",
      R"({"id":"a","op":"hello","point":[0.5,"x"]})",
      R"({"id":"a","op":"hello","point":[0.5,null]})",
      R"({"id":"a","op":"hello","point":[[0.5]]})",
      R"({"id":"a","op":"hello","point":0.5})",
      R"({"id":"a","op":"hello","start":1e999})",  // no 64-bit float holds it
      R"({"id":"a","op":"hello","point":[0.5,-1E+400]})",
      R"({"id":1e999,"op":"hello"})",
      R"({"id":"a","op":"hello","x":1e999,"start":"3"})",  // an ignored overflow hides nothing
      R"({"id":"a","op":"hello","x":01e999})",             // not a JSON number either way
      R"({"id":"a","op":"hello","x":1e999 2})",
      R"({"id":"a","op":"hello","x":[1e999}})",
      R"({"id":"a","op":"hello"} {})",
      R"({"id":"a","op":"hello"}x)",
      R"({"id":"a","op":"hello",})",
      R"({"id":"a","op":"hello" /* c */})",
      "\xEF\xBB\xBF{\"id\":\"a\",\"op\":\"hello\"}",  // a byte order mark is not white space
      R"({"id":"\ud800","op":"hello"})",              // lone surrogate escape
      R"({"id":"a","op":"hello","x":[[[[)",
  };
  // A syntax error and a wrong type give the same false result, so the line itself is printed to
  // tell which row failed.
  for (const char* line : unreadable) EXPECT_FALSE(decodeRequest(line)) << line;
}

TEST(DecodeRequest, ANulByteAnywhereMakesTheLineUnreadable) {
  using namespace std::string_literals;
  const std::string hello = R"({"id":"a","op":"hello"})";
  // The s suffix keeps the NUL; a plain "\0" would append an empty C string and leave the line
  // readable. The byte stands at the end, before more text, at the start and inside the id.
  for (const std::string& line : {hello + "\0"s, hello + "\0garbage"s, "\0"s + hello,
                                  R"({"id":"a)" + "\0"s + R"(","op":"hello"})"}) {
    // PrintToString shows the NUL as an escape, which keeps the four cases apart in a failure
    // message.
    EXPECT_FALSE(decodeRequest(line)) << testing::PrintToString(line);
  }
}

TEST(DecodeRequest, NumbersBeyondFloatsInUnlistedKeysAreIgnoredLikeAnyValue) {
  const struct {
    const char* line;
    std::string id;
    // Absent differs from zero here: the first row expects no start at all, the last row a start
    // of 0.0.
    std::optional<double> start;
  } cases[] = {
      {R"({"id":"a","op":"hello","x":1e999})", "a", std::nullopt},
      {R"({"id":"a","x":[-1E+400,{"y":1e999}],"op":"hello","start":2})", "a", 2.0},
      // Text that looks like a number inside a string stays as it is.
      {R"({"id":"b\"1e999\\","op":"hello","x":1e999})", "b\"1e999\\", std::nullopt},
      // A number too small for a float is zero, wherever it stands.
      {R"({"id":"a","op":"hello","x":1e-999,"start":-1e-999})", "a", 0.0},
  };
  for (const auto& c : cases) {
    const auto request = decodeRequest(c.line);
    ASSERT_TRUE(request) << c.line;
    EXPECT_EQ(request->id, c.id);
    EXPECT_EQ(request->op, "hello");
    // If -1e-999 comes out as negative zero it still compares equal to 0.0, so the sign does not
    // matter.
    EXPECT_EQ(request->start, c.start) << c.line;
  }
}

TEST(DecodeRequest, DecodesEveryListedField) {
  // White space before and after the object is accepted. The id holds the JSON escape \n, which
  // must become one line feed.
  const auto request = decodeRequest(
      " \t{\"id\":\"r\\n1\",\"op\":\"matte\",\"source\":\"/v.mov\",\"start\":3,\"end\":4.5,"
      "\"kind\":\"subject\",\"point\":[0.25,1],\"at\":-2,\"out\":\"/o\",\"sampleFps\":1e2,"
      "\"target\":\"t\"}\r ");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->id, "r\n1");
  EXPECT_EQ(request->op, "matte");
  EXPECT_EQ(request->source, "/v.mov");
  EXPECT_EQ(request->start, 3.0);
  EXPECT_EQ(request->end, 4.5);
  EXPECT_EQ(request->kind, "subject");
  EXPECT_EQ(request->point, (std::vector<double>{0.25, 1.0}));
  EXPECT_EQ(request->at, -2.0);
  EXPECT_EQ(request->out, "/o");
  EXPECT_EQ(request->sampleFps, 100.0);
  EXPECT_EQ(request->target, "t");
}

TEST(DecodeRequest, NullAndMissingKeysLeaveFieldsAbsentAndUnknownKeysAreIgnored) {
  // "Start" differs from start in case only, so it is an unknown key and its string value breaks
  // no type rule. The number in n is 2^64, one more than an unsigned 64-bit integer holds.
  const auto request = decodeRequest(
      R"({"id":"","op":"","start":null,"point":null,"Start":"x","extra":{"a":[1,"b",null]},)"
      R"("source":null,"n":18446744073709551616})");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->id, "");
  EXPECT_EQ(request->op, "");
  EXPECT_FALSE(request->start);
  EXPECT_FALSE(request->point);
  EXPECT_FALSE(request->source);
  EXPECT_FALSE(request->target);

  // An empty array is a present point without coordinates, unlike the null above. The decoder does
  // not check how many there are.
  const auto empty = decodeRequest(R"({"id":"a","op":"matte","point":[]})");
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->point);
  EXPECT_TRUE(empty->point->empty());
}

TEST(DecodeRequest, ARepeatedKeyTakesTheLastValue) {
  const auto request =
      decodeRequest(R"({"id":"a","op":"x","start":"bad","start":2,"point":["x"],"point":[1]})");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->start, 2.0);
  EXPECT_EQ(request->point, std::vector<double>{1.0});
  // In the other order the string comes last and decides, so the earlier valid 2 does not rescue
  // the line.
  EXPECT_FALSE(decodeRequest(R"({"id":"a","op":"x","start":2,"start":"bad"})"));
}

TEST(DecodeRequest, SurvivesDeepNestingAndHugeValuesInUnknownKeys) {
  // At a million levels, a decoder that used one nested call per level would run out of stack.
  const std::size_t depth = 1'000'000;
  const std::string nested = std::string(depth, '[') + std::string(depth, ']');
  const auto request = decodeRequest(R"({"id":"a","op":"hello","deep":)" + nested + "}");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->op, "hello");
  EXPECT_FALSE(decodeRequest(std::string(depth, '{')));
  // The text that passed under an unknown key is refused here, because the elements of point must
  // be numbers.
  EXPECT_FALSE(decodeRequest(R"({"id":"a","op":"hello","point":)" + nested + "}"));
}

}  // namespace
}  // namespace quillet
