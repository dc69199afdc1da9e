// The wire protocol through the real executable: bytes in on standard input, lines out.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "fakes/process.h"

namespace quillet {
namespace {

using fakes::ChildProcess;

// Carries no id, even where the line holds a usable one: id "a" with "start":"3" still gets this
// reply.
const Json UNREADABLE = Json{{"ok", false}, {"error", "Unreadable request."}};

Json hello(const std::string& id) {
  return Json{{"id", id}, {"ok", true}, {"result", Json{{"version", 1}}}};
}

// The op is echoed as sent, so an empty op gives "Unknown op ." with the space kept.
Json unknownOp(const std::string& id, const std::string& op) {
  return Json{{"id", id}, {"ok", false}, {"error", "Unknown op " + op + "."}};
}

// Feeds the bytes, ends input, and returns the output lines after checking that the process
// wrote nothing to standard error, ended every line, and exited with status 0.
std::vector<Json> session(const std::string& input) {
  ChildProcess child(QUILLET_EXE);
  EXPECT_TRUE(child.write(input));
  const int status = child.finish();
  std::vector<Json> replies;
  for (const std::string& line : child.readAllLines()) {
    // With exceptions turned off, malformed text yields a discarded value, which is not an object.
    // A bad line then fails the check below with its text shown, and the remaining lines are still
    // examined.
    const Json reply = Json::parse(line, nullptr, false);
    EXPECT_TRUE(reply.is_object()) << line;
    replies.push_back(reply);
  }
  EXPECT_EQ(status, 0);
  EXPECT_EQ(child.errorOutput(), "");
  EXPECT_EQ(child.unterminatedOutput(), "");
  return replies;
}

// Replies are compared as whole lists, so an extra, missing or reordered answer fails a case. That
// is how skipped lines are proved: they add nothing to the list. Each case runs in a process of
// its own, so nothing carries over from one to the next.
TEST(Protocol, AnswersEachFramingAndTypingCase) {
  const struct {
    const char* name;
    std::string input;
    std::vector<Json> replies;
  } cases[] = {
      {"no input at all", "", {}},
      {"hello", "{\"id\":\"1\",\"op\":\"hello\"}\n", {hello("1")}},
      {"CR LF terminator, last line without terminator",
       "{\"id\":\"1\",\"op\":\"hello\"}\r\n{\"id\":\"2\",\"op\":\"hello\"}",
       {hello("1"), hello("2")}},
      {"empty lines and a lone CR are skipped",
       "\n\r\n\n{\"id\":\"1\",\"op\":\"hello\"}\n\n",
       {hello("1")}},
      {"a line of spaces is unreadable", "   \n", {UNREADABLE}},
      {"missing op or id, id not a string",
       "{\"id\":\"a\"}\n{\"op\":\"hello\"}\n{\"id\":7,\"op\":\"hello\"}\n",
       {UNREADABLE, UNREADABLE, UNREADABLE}},
      {"a type error in a key the op ignores",
       "{\"id\":\"a\",\"op\":\"hello\",\"start\":\"3\"}\n"
       "{\"id\":\"b\",\"op\":\"hello\",\"point\":[0.5,\"x\"]}\n",
       {UNREADABLE, UNREADABLE}},
      {"null, integers, empty point and unknown keys are fine",
       "{\"id\":\"a\",\"op\":\"hello\",\"start\":null,\"end\":3,\"point\":[],\"x\":{\"y\":[true]}}"
       "\n",
       {hello("a")}},
      {"array, bare string, trailing text",
       "[]\n\"hello\"\n{\"id\":\"a\",\"op\":\"hello\"} x\n",
       {UNREADABLE, UNREADABLE, UNREADABLE}},
      {"ops match case-sensitively",
       "{\"id\":\"a\",\"op\":\"Hello\"}\n",
       {unknownOp("a", "Hello")}},
      {"empty op", "{\"id\":\"a\",\"op\":\"\"}\n", {unknownOp("a", "")}},
      {"an id with an escaped line feed comes back on one line",
       "{\"id\":\"a\\nb\\r\\u0000\",\"op\":\"hello\"}\n",
       {hello(std::string("a\nb\r\0", 5))}},
      {"cancel answers under its own id, with or without target",
       "{\"id\":\"c1\",\"op\":\"cancel\",\"target\":\"nobody\"}\n{\"id\":\"c2\",\"op\":\"cancel\"}"
       "\n",
       {Json{{"id", "c1"}, {"ok", true}, {"result", Json::object()}},
        Json{{"id", "c2"}, {"ok", true}, {"result", Json::object()}}}},
      {"invalid UTF-8 inside a string becomes U+FFFD",
       "{\"id\":\"\xFF\xE2\x82\",\"op\":\"x\"}\n",
       {unknownOp("\xEF\xBF\xBD\xEF\xBF\xBD", "x")}},
      {"invalid UTF-8 outside a string is unreadable, and the next line is still answered",
       "\xC0{\"id\":\"a\",\"op\":\"hello\"}\n{\"id\":\"b\",\"op\":\"hello\"}\n",
       {UNREADABLE, hello("b")}},
      {"a number beyond 64-bit floats, in a listed key and in an unlisted one",
       "{\"id\":\"a\",\"op\":\"hello\",\"at\":1e999}\n"
       "{\"id\":\"b\",\"op\":\"hello\",\"x\":1e999}\n",
       {UNREADABLE, hello("b")}},
      {"a NUL byte after the object",
       "{\"id\":\"a\",\"op\":\"hello\"}" + std::string(1, '\0') + " x\n",
       {UNREADABLE}},
  };
  for (const auto& c : cases) {
    // Names the case in failures raised inside session too, where the input is not printed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(session(c.input), c.replies);
  }
}

TEST(Protocol, EveryJobRequestGetsOneFinalAnswerBeforeTheProcessExits) {
  // Whatever the jobs make of these empty requests, each is answered once, under its id.
  const auto replies = session(
      "{\"id\":\"m\",\"op\":\"matte\"}\n{\"id\":\"l\",\"op\":\"landmarks\"}\n"
      "{\"id\":\"s\",\"op\":\"still\"}\n");
  std::vector<std::string> answered;
  for (const Json& reply : replies) {
    // Lines without "ok" are not final answers and are left out of the count.
    if (!reply.contains("ok")) continue;
    EXPECT_EQ(reply["ok"], false);
    EXPECT_TRUE(reply["error"].is_string());
    answered.push_back(reply["id"]);
  }
  // A second answer to one request would lengthen this list, and answers out of request order
  // would also fail.
  EXPECT_EQ(answered, (std::vector<std::string>{"m", "l", "s"}));
}

TEST(Protocol, SurvivesHostileLinesAndKeepsAnswering) {
  ChildProcess child(QUILLET_EXE);
  // The fixed seed gives the same garbage on every run, so a failure can be repeated.
  std::mt19937 random(7);
  std::string garbage(1 << 20, '\0');
  // About one byte in 256 is a line feed, so this megabyte splits into roughly 4,000 lines. The
  // number of replies is therefore not written down, and the loop further down checks each reply
  // by itself.
  for (char& byte : garbage) byte = static_cast<char>(random());
  // Deep enough to exhaust the stack of a parser that recurses once per level.
  const std::size_t depth = 100'000;
  const std::string hostile[] = {
      garbage,
      std::string(100 << 20, '['),  // a 100 MB line
      "{\"id\":\"a\",\"op\":\"hello\",\"x\":" + std::string(depth, '[') + std::string(depth, ']') +
          "}",
      std::string(depth, '{'),
      "{\"id\":\"a\",\"op\":\"hello\",\"at\":1e999,\"n\":-1e999}",
  };
  for (const std::string& bytes : hostile) {
    // Stops at the first failed write, since the replies would mean nothing after it.
    ASSERT_TRUE(child.write(bytes + "\n"));
  }
  ASSERT_TRUE(child.writeLine("{\"id\":\"last\",\"op\":\"hello\"}"));
  EXPECT_EQ(child.finish(), 0);
  const auto lines = child.readAllLines();
  ASSERT_FALSE(lines.empty());
  // Covers all but the last line, which is checked separately. Writing i + 1 on the left avoids
  // subtracting from an unsigned size.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    const Json reply = Json::parse(lines[i]);
    // The deep but well-formed request is a plain "hello"; everything else is unreadable.
    if (reply != hello("a")) {
      EXPECT_EQ(reply, UNREADABLE) << lines[i];
    }
  }
  // Only a process that got through every hostile line can give this answer, and it must come
  // last.
  EXPECT_EQ(Json::parse(lines.back()), hello("last"));
  EXPECT_EQ(child.errorOutput(), "");
}

// The inputs have no recorded replies, so the list from session is dropped and its own checks
// decide: exit status 0, nothing on standard error, and every output line a complete JSON object.
TEST(Protocol, CrashingInputsFoundByFuzzingStayFixed) {
  const std::filesystem::path folder =
      std::filesystem::path(QUILLET_SOURCE_DIR) / "fuzz" / "regressions";
  // The skip leaves the test here; iterating over a missing folder would throw.
  if (!std::filesystem::exists(folder)) GTEST_SKIP() << "no regression inputs";
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (!entry.is_regular_file() || entry.path().filename().string().starts_with('.')) continue;
    SCOPED_TRACE(entry.path().filename().string());
    // Binary mode keeps carriage returns and other control bytes as stored on platforms that
    // translate text files.
    std::ifstream file(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    // The leading line feed ends an input whose last line has no terminator, so the hello request
    // stands on its own line. If the input already ends in one, this only adds an empty line,
    // which gets no reply.
    session(bytes.str() + "\n{\"id\":\"after\",\"op\":\"hello\"}\n");
  }
}

}  // namespace
}  // namespace quillet
