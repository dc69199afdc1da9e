// The server loop and job runner in-process: output goes into a list, jobs are test functions.
#include "server/server.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/vision_helper_error.h"
#include "fakes/fake_clock.h"

namespace quillet {
namespace {

using namespace std::chrono_literals;

// Longest wait in Output and Gate. A passing run goes on as soon as the condition holds, so a
// generous limit costs it no time.
constexpr auto WAIT = 30s;

// Collects written lines. Fails the test if two writes ever overlap or a line holds a line feed.
class Output {
 public:
  // The returned function keeps a pointer to this Output, which must therefore outlive the server.
  // The tests declare it first, so it is destroyed last.
  WriteLine writer() {
    return [this](const std::string& line) {
      // exchange gives the earlier value, so true means another thread is still between here and
      // the reset below. This is tested before taking mutex_, because waiting for the lock first
      // would hide the overlap.
      EXPECT_FALSE(writing_.exchange(true)) << "two writes at once";
      EXPECT_EQ(line.find('\n'), std::string::npos);
      {
        std::lock_guard<std::mutex> guard(mutex_);
        // Lines are stored as parsed values, so the tests compare content and not spacing.
        lines_.push_back(Json::parse(line));
      }
      changed_.notify_all();
      writing_ = false;
    };
  }

  // Counts progress lines as well as answers and is content with more than `count`. False means
  // the time limit passed first.
  bool waitForCount(std::size_t count) {
    std::unique_lock<std::mutex> guard(mutex_);
    return changed_.wait_for(guard, WAIT, [&] { return lines_.size() >= count; });
  }

  // Returns a copy, so a caller can walk through it while the worker thread adds lines.
  std::vector<Json> lines() {
    std::lock_guard<std::mutex> guard(mutex_);
    return lines_;
  }

  // The final answers (lines with "ok") in order.
  std::vector<Json> answers() {
    std::vector<Json> result;
    for (const Json& line : lines()) {
      if (line.contains("ok")) result.push_back(line);
    }
    return result;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json> lines_;
  std::atomic<bool> writing_{false};
};

// A one-shot signal with a time limit, so a broken server fails the test instead of hanging it.
class Gate {
 public:
  void open() {
    {
      // The flag is set under the lock so that a waiter cannot test it, find it false and then
      // sleep through the notification.
      std::lock_guard<std::mutex> guard(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  bool wait() {
    std::unique_lock<std::mutex> guard(mutex_);
    // The predicate is tested before sleeping, so an open() that came earlier is not lost. False
    // means the time limit ran out.
    return changed_.wait_for(guard, WAIT, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Never set back to false, so later waits return at once. That is what lets a second "long" job
  // pass the same release gate.
  bool open_ = false;
};

Json job(const std::string& id, const std::string& op = "matte") {
  return Json{{"id", id}, {"op", op}};
}

// Comparisons with this value cover the whole object, so an answer with an additional key would
// not match.
Json failure(const std::string& id, const std::string& error) {
  return Json{{"id", id}, {"ok", false}, {"error", error}};
}

Json success(const std::string& id, const Json& result) {
  return Json{{"id", id}, {"ok", true}, {"result", result}};
}

// A "matte" job that signals when it starts, waits for `release`, then checks for cancellation
// once and succeeds. Jobs with ids in `blockingIds` block; the others run straight through.
struct BlockingJob {
  Gate started;
  Gate release;
  std::vector<std::string> calls;  // ids in the order the job function ran (worker thread only)
  // Requests with another id skip both gates, so at most one id can hold up the worker.
  std::string blockingId = "long";

  // The function refers to this object, which must stay alive until the server has finished its
  // jobs.
  JobFunction function() {
    return [this](const Request& request, const CancelCheck& cancelled, const ProgressFn&) {
      // Recorded before the cancel check, so an id missing from `calls` means that the function
      // was never entered for it.
      calls.push_back(request.id);
      if (request.id == blockingId) {
        started.open();
        EXPECT_TRUE(release.wait());
      }
      // Checked only after the gate has opened, so a cancel that arrives while the job waits there
      // is noticed.
      if (cancelled()) throw VisionHelperError("Cancelled.");
      return Json{{"cached", false}};
    };
  }
};

TEST(Server, AnswersHelloWhileAJobRuns) {
  Output output;
  BlockingJob work;
  {
    Server server({{"matte", work.function()}}, output.writer());
    server.receive(job("long").dump());
    ASSERT_TRUE(work.started.wait());
    server.receive(R"({"id":"h","op":"hello"})");
    // The job is still held at its gate, so this one line can only be the answer to hello. A
    // server that ran hello behind the job would time out here.
    ASSERT_TRUE(output.waitForCount(1));
    EXPECT_EQ(output.lines(), std::vector<Json>{success("h", Json{{"version", 1}})});
    work.release.open();
    // Waits for the job's answer, which makes it the last one below.
    server.drain();
  }
  EXPECT_EQ(output.answers().back(), success("long", Json{{"cached", false}}));
}

TEST(Server, CancelReachesQueuedAndRunningJobsAndIsForgottenWhenTheyEnd) {
  Output output;
  BlockingJob work;
  Server server({{"matte", work.function()}}, output.writer());
  server.receive(job("long").dump());
  ASSERT_TRUE(work.started.wait());
  // The worker is held by "long", so this request is still queued when both cancels arrive.
  server.receive(job("queued").dump());
  server.receive(R"({"id":"c1","op":"cancel","target":"queued"})");
  server.receive(R"({"id":"c2","op":"cancel","target":"long"})");
  work.release.open();
  server.drain();
  // The ids were removed when their jobs ended, so the same ids run normally afterwards.
  server.receive(job("queued").dump());
  server.receive(job("long", "matte").dump());
  work.release.open();
  server.drain();

  // Cancels are answered on receipt and so come before the jobs they stop. The jobs then answer in
  // the order they were queued, "long" before "queued".
  EXPECT_EQ(output.answers(), (std::vector<Json>{
                                  success("c1", Json::object()),
                                  success("c2", Json::object()),
                                  failure("long", "Cancelled."),
                                  failure("queued", "Cancelled."),
                                  success("queued", Json{{"cached", false}}),
                                  success("long", Json{{"cached", false}}),
                              }));
  // The cancelled queued request never reached its job function.
  EXPECT_EQ(work.calls, (std::vector<std::string>{"long", "queued", "long"}));
}

TEST(Server, OneCancelStopsOnlyTheFirstOfTwoQueuedRequestsWithOneId) {
  Output output;
  BlockingJob work;
  Server server({{"matte", work.function()}}, output.writer());
  server.receive(job("long").dump());
  ASSERT_TRUE(work.started.wait());
  // Both twins wait behind "long", so neither has started when the cancels come in.
  server.receive(job("twin").dump());
  server.receive(job("twin").dump());
  server.receive(R"({"id":"c","op":"cancel","target":"twin"})");
  server.receive(R"({"id":"c","op":"cancel","target":"twin"})");  // one entry, not two
  work.release.open();
  server.drain();
  const auto answers = output.answers();
  // The order is two answers to "c", then "long", then the twins, which puts the first twin at
  // index 3. Its end removes the recorded id, so the second twin at index 4 runs normally.
  ASSERT_EQ(answers.size(), 5u);
  EXPECT_EQ(answers[3], failure("twin", "Cancelled."));
  EXPECT_EQ(answers[4], success("twin", Json{{"cached", false}}));
}

TEST(Server, CancelTimingAroundAJobsLifetime) {
  Output output;
  BlockingJob work;
  Server server({{"matte", work.function()}}, output.writer());
  // Cancelled before any request used the id: the later request fails at once.
  server.receive(R"({"id":"c","op":"cancel","target":"early"})");
  server.receive(job("early").dump());
  // Cancelled after the job ended: the id stays, so the next request with it fails, and that
  // one takes it out again.
  server.receive(job("late").dump());
  // Makes sure the first "late" job has ended. Without it the cancel below could reach that job
  // while it was queued or running, and its success would become a failure.
  server.drain();
  server.receive(R"({"id":"c","op":"cancel","target":"late"})");
  server.receive(job("late").dump());
  server.receive(job("late").dump());
  server.drain();
  // A cancel without target records nothing and is still answered.
  server.receive(R"({"id":"c","op":"cancel"})");
  server.drain();
  // Each cancel gets the same empty result, whether its target was running, finished, not yet
  // known or not given. The answer does not tell the sender if anything was stopped.
  EXPECT_EQ(output.answers(), (std::vector<Json>{
                                  success("c", Json::object()),
                                  failure("early", "Cancelled."),
                                  success("late", Json{{"cached", false}}),
                                  success("c", Json::object()),
                                  failure("late", "Cancelled."),
                                  success("late", Json{{"cached", false}}),
                                  success("c", Json::object()),
                              }));
}

TEST(Server, ACancelAfterTheLastCheckLeavesTheResultButIsStillForgotten) {
  Output output;
  Gate checked, release;
  auto function = [&](const Request& request, const CancelCheck& cancelled, const ProgressFn&) {
    // The check comes before the gate and is not repeated, so a cancel that arrives during the
    // wait goes unseen by the job.
    if (request.id == "j" && !cancelled()) {
      checked.open();
      EXPECT_TRUE(release.wait());
    }
    return Json{{"cached", true}};
  };
  Server server({{"matte", function}}, output.writer());
  server.receive(job("j").dump());
  ASSERT_TRUE(checked.wait());
  server.receive(R"({"id":"c","op":"cancel","target":"j"})");
  // The cancel must be answered before the job may finish. This fixes the order of the first two
  // answers and proves that the cancel came while the job was running.
  ASSERT_TRUE(output.waitForCount(1));
  release.open();
  server.drain();
  // Both gates are open by now, so this run does not stop. It would be answered as cancelled if
  // the entry for "j" had outlived the first job.
  server.receive(job("j").dump());
  server.drain();
  EXPECT_EQ(output.answers(), (std::vector<Json>{
                                  success("c", Json::object()),
                                  success("j", Json{{"cached", true}}),
                                  success("j", Json{{"cached", true}}),
                              }));
}

TEST(Server, ChoosesTheJobByOpAndTurnsFailuresIntoErrors) {
  Output output;
  // Builds a job that reports its own name, so the answer shows which table entry was used.
  auto named = [](const char* name) -> JobFunction {
    return [name](const Request&, const CancelCheck&, const ProgressFn&) {
      return Json{{"job", name}};
    };
  };
  JobTable table{
      {"matte", named("matte")},
      {"landmarks", named("landmarks")},
      {"still",
       [](const Request& request, const CancelCheck&, const ProgressFn&) -> Json {
         // The text of a VisionHelperError reaches the answer unchanged, as request 4 shows.
         // Request 3 has no kind, so it matches none of these comparisons and gets to the final
         // return.
         if (request.kind == std::string("mine")) throw VisionHelperError("Missing out.");
         // A library's own text is for developers: several lines, source paths, codes.
         if (request.kind == std::string("library")) {
           // This text must not appear in the answer; request 5 gets the general "The job failed."
           // instead.
           throw std::runtime_error(
               "OpenCV(4.6.0) ./modules/dnn/src/net.cpp:42: error: (-215:Assertion failed) "
               "!empty() in function 'forward'\n");
         }
         if (request.kind == std::string("memory")) throw std::bad_alloc();
         // std::thread's failure to start a thread (no room for its stack), and another.
         if (request.kind == std::string("thread")) {
           // The error code decides, not the exception type: this one is reported as lack of
           // memory, while invalid_argument below gives the general message.
           throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
         }
         if (request.kind == std::string("system")) {
           throw std::system_error(std::make_error_code(std::errc::invalid_argument));
         }
         // An int is not a std::exception, so only a catch-all handler can stop it. Leaving the
         // worker's thread function uncaught, it would end the whole process.
         if (request.kind == std::string("odd")) throw 42;
         // Invalid UTF-8 in a result must not cost the request its answer.
         return Json{{"text", "bad \xFF byte"}};
       }},
  };
  Server server(table, output.writer());
  for (const char* line : {
           R"({"id":"1","op":"matte"})",
           R"({"id":"2","op":"landmarks"})",
           R"({"id":"3","op":"still"})",
           R"({"id":"4","op":"still","kind":"mine"})",
           R"({"id":"5","op":"still","kind":"library"})",
           R"({"id":"6","op":"still","kind":"odd"})",
           R"({"id":"7","op":"still","kind":"memory"})",
           R"({"id":"8","op":"still","kind":"thread"})",
           R"({"id":"9","op":"still","kind":"system"})",
       }) {
    server.receive(line);
  }
  server.drain();
  // One answer for each request, in the order sent, shows that the worker goes on after every kind
  // of failure. In answer 3 the byte FF has become EF BF BD, the UTF-8 form of the replacement
  // character U+FFFD.
  EXPECT_EQ(output.answers(), (std::vector<Json>{
                                  success("1", Json{{"job", "matte"}}),
                                  success("2", Json{{"job", "landmarks"}}),
                                  success("3", Json{{"text", "bad \xEF\xBF\xBD byte"}}),
                                  failure("4", "Missing out."),
                                  failure("5", "The job failed."),
                                  failure("6", "The job failed."),
                                  failure("7", "There is not enough memory."),
                                  failure("8", "There is not enough memory."),
                                  failure("9", "The job failed."),
                              }));
}

TEST(Server, AnOpWithoutAJobFunctionIsAnsweredAsUnavailable) {
  Output output;
  // An empty table is valid: the request still gets a final answer instead of being dropped.
  Server server({}, output.writer());
  server.receive(R"({"id":"1","op":"landmarks"})");
  server.drain();
  EXPECT_EQ(output.answers(), std::vector<Json>{failure("1", "This op is not available.")});
}

// Reads a buffer through the same loop as standard input.
LineReader linesOf(const std::string& text) {
  // The position is held by pointer so that copies of the lambda continue from one shared place,
  // and so that the lambda can advance it without being mutable.
  auto offset = std::make_shared<std::size_t>(0);
  return LineReader([text, offset](char* buffer, std::size_t size) {
    // At the end of the text the count is 0, which signals end of input. Ten bytes read through a
    // buffer of four give 4, 4, 2 and then 0.
    const std::size_t count = std::min(size, text.size() - *offset);
    std::memcpy(buffer, text.data() + *offset, count);
    *offset += count;
    return count;
  });
}

TEST(Server, EndOfInputWaitsForEveryQueuedJobOnOneNamedWorker) {
  Output output;
  // The worker fills this and the two variables below. They need no lock because the test reads
  // them only after serve has returned.
  std::vector<std::string> ran;
  std::vector<std::thread::id> threads;
  std::string threadName;
  auto slow = [&](const Request& request, const CancelCheck&, const ProgressFn& progress) {
    // Keeps the jobs busy beyond the end of the short input, so a serve that returned too early
    // would leave entries missing.
    std::this_thread::sleep_for(50ms);
    // Linux limits a thread name to 16 bytes with the closing zero. "quillet.vision." has 15
    // characters and just fits.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    threadName = name;
    threads.push_back(std::this_thread::get_id());
    ran.push_back(request.id);
    progress(1, 1);
    return Json{{"cached", false}};
  };
  Server server({{"landmarks", slow}}, output.writer());
  // The empty line gets no answer, and the last line counts although no line feed follows it. That
  // leaves three answers: a, b and h.
  LineReader lines = linesOf(
      "{\"id\":\"a\",\"op\":\"landmarks\"}\n\n{\"id\":\"b\",\"op\":\"landmarks\"}\n"
      "{\"id\":\"h\",\"op\":\"hello\"}");
  server.serve(lines);
  // serve returned: both jobs have finished and answered.
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(output.answers().size(), 3u);
  const auto answers = output.answers();
  // hello is answered when it is read, so the place of "b" in the list depends on timing. Counting
  // it does not.
  EXPECT_EQ(std::count(answers.begin(), answers.end(), success("b", Json{{"cached", false}})), 1);
  ASSERT_EQ(threads.size(), 2u);
  // Equal ids show that one thread ran both jobs, and the next check that it was not the thread
  // that called serve.
  EXPECT_EQ(threads[0], threads[1]);
  EXPECT_NE(threads[0], std::this_thread::get_id());
  EXPECT_EQ(threadName, "quillet.vision.");
}

TEST(Server, AClosedOutputStopsTheRunningJobRefusesTheQueuedOnesAndReadsNoFurther) {
  int writes = 0;  // under the server's lock
  const WriteLine closed = [&](const std::string&) {
    ++writes;
    // The writer reports a closed output by throwing, and the server must catch this on whichever
    // thread it was writing from.
    throw OutputClosed();
  };
  {
    SCOPED_TRACE("closed under an immediate answer");
    Server server({}, closed);
    LineReader lines = linesOf(R"({"id":"1","op":"hello"})"
                               "\n"
                               R"({"id":"2","op":"hello"})");
    server.serve(lines);
    EXPECT_TRUE(server.outputClosed());
    // The second hello would raise this to 2 if serve went on reading and answering.
    EXPECT_EQ(writes, 1);
  }
  {
    SCOPED_TRACE("closed under a job's progress line");
    writes = 0;
    std::vector<std::string> ran;
    bool toldToStop = false;
    auto job = [&](const Request& request, const CancelCheck& cancelled,
                   const ProgressFn& progress) -> Json {
      ran.push_back(request.id);
      // A job's first progress call is not throttled, so it reaches the writer, which throws. The
      // call still returns to the job normally, or the next line would not run.
      progress(0, 10);
      // No cancel was sent: the closed output alone makes the check true, so a long job can stop
      // early.
      toldToStop = cancelled();
      if (toldToStop) throw VisionHelperError("Cancelled.");
      return Json{{"cached", false}};
    };
    Server server({{"matte", job}}, closed);
    LineReader lines = linesOf(R"({"id":"a","op":"matte"})"
                               "\n"
                               R"({"id":"b","op":"matte"})");
    server.serve(lines);
    // "b" never ran, whether it was already queued or not yet read when the output closed.
    EXPECT_EQ(ran, std::vector<std::string>{"a"});
    EXPECT_TRUE(toldToStop);
    EXPECT_EQ(writes, 1);  // nothing more is tried once the output is known to be closed
  }
}

TEST(Server, ThrottlesProgressToOneLineAQuarterSecond) {
  // advanceMs is the time since the previous call, not since the start of the job.
  struct Call {
    int advanceMs;
    std::int64_t done, total;
  };
  // In the case "interval counts from the last line sent" the calls fall at 0, 200, 249 and 250
  // ms. Only the first and last send; had the dropped call at 200 ms restarted the interval, the
  // one at 250 would be dropped too.
  const struct {
    const char* name;
    std::vector<Call> calls;
    std::vector<std::pair<std::int64_t, std::int64_t>> sent;
  } cases[] = {
      {"first call always sends", {{0, 5, 10}}, {{5, 10}}},
      {"done == total sends at once", {{0, 1, 10}, {100, 2, 10}, {0, 10, 10}}, {{1, 10}, {10, 10}}},
      {"exactly 0.25 s sends", {{0, 1, 10}, {250, 2, 10}}, {{1, 10}, {2, 10}}},
      {"just under 0.25 s drops", {{0, 1, 10}, {249, 2, 10}}, {{1, 10}}},
      {"interval counts from the last line sent",
       {{0, 1, 10}, {200, 2, 10}, {49, 3, 10}, {1, 4, 10}},
       {{1, 10}, {4, 10}}},
      {"0 of 0 always sends", {{0, 0, 0}, {0, 0, 0}}, {{0, 0}, {0, 0}}},
      {"done == total also restarts the interval", {{0, 10, 10}, {100, 3, 10}}, {{10, 10}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Output output;
    fakes::FakeClock clock;
    auto script = [&](const Request&, const CancelCheck&, const ProgressFn& progress) {
      for (const Call& call : c.calls) {
        // The fake clock is moved only here, just before each call, so 249 and 250 ms are exact
        // and no real time needs to pass.
        clock.advance(std::chrono::milliseconds(call.advanceMs));
        progress(call.done, call.total);
      }
      return Json::object();
    };
    Server server({{"matte", script}}, output.writer(), clock.clock());
    // Two jobs in a row: each starts its own interval, so the second one's first call sends too.
    server.receive(job("p").dump());
    server.receive(job("q").dump());
    server.drain();
    std::vector<Json> expected;
    for (const char* id : {"p", "q"}) {
      for (const auto& [done, total] : c.sent) {
        expected.push_back(Json{{"id", id}, {"progress", {{"done", done}, {"total", total}}}});
      }
      expected.push_back(success(id, Json::object()));
    }
    // Compares all lines, not just the answers, so each job's progress must also come before its
    // own answer and not mix with the other job's.
    EXPECT_EQ(output.lines(), expected);
  }
}

}  // namespace
}  // namespace quillet
