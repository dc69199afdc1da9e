/*
 * Runs runStill against fake pictures, segmentation and UUIDs, and checks the JSON it returns, the
 * files in the output folder, the progress steps and the number of cancellation checks. The
 * fixture holds a request that is ready to run; a test adjusts the request or the fakes, calls
 * run() or failure(), and then reads what was recorded. Each test has its own fixture and folder,
 * but within one test steps and cancelChecks add up over repeated runs.
 */
#include "still/still_job.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <utility>

#include "fakes/fake_pictures.h"
#include "fakes/fake_storage.h"
#include "still/temp_folder.h"

namespace quillet {
namespace {

using ::testing::ElementsAre;
using Step = std::pair<std::int64_t, std::int64_t>;

// A file that cannot be opened reads as an empty string, so a missing record fails a text
// comparison instead of throwing.
std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class RunStillTest : public ::testing::Test {
 protected:
  RunStillTest() {
    pictures.add("photo.jpg", 300, 100);
    request.id = "1";
    request.op = "still";
    request.source = "photo.jpg";
    request.out = (root / "out").string();
  }

  // The callbacks capture this, so cancelled is read at the moment the job asks. A fake can
  // therefore flip it while the job is running.
  Json run() {
    return runStill(
        request,
        [this] {
          ++cancelChecks;
          return cancelled;
        },
        [this](std::int64_t done, std::int64_t total) { steps.emplace_back(done, total); },
        pictures, segmentation, uuids);
  }
  // Only VisionHelperError is turned into text; an exception of another type escapes and fails the
  // test.
  std::string failure() {
    try {
      run();
    } catch (const VisionHelperError& e) {
      return e.what();
    }
    return "no failure";
  }
  // Dereferences request.out, so a test that resets it must set it again before calling this or
  // exists().
  std::filesystem::path out() const { return *request.out; }
  bool exists(const std::string& name) const { return std::filesystem::exists(out() / name); }

  testing::TempFolder root;
  Request request;
  fakes::FakePictureService pictures;
  fakes::FakeStillSegmentation segmentation;
  const fakes::CountingUuids uuids;
  bool cancelled = false;
  int cancelChecks = 0;
  std::vector<Step> steps;
};

TEST_F(RunStillTest, RecordsTextsAndCutOutsAndWritesTheRecordLast) {
  pictures.texts = {{{0.1, 0.1, 0.2, 0.1}, TextCandidate{"SALE", 0.5f}}};
  // 30000 is 300 x 100, one value for each pixel. All of them are 1, hence a single cut-out whose
  // box is the whole picture and whose share is 1.0.
  segmentation.observation =
      std::make_shared<fakes::PositionedInstances>(300, 100, std::vector<std::uint8_t>(30000, 1));

  Json answer = run();

  const Json expected = Json::parse(R"({
      "version": 1, "width": 300, "height": 100,
      "texts": [{"text": "SALE", "confidence": 0.5, "box": [0.1, 0.1, 0.2, 0.1]}],
      "cutouts": [{"file": "cutout-0.png", "box": [0, 0, 300, 100], "share": 1.0}]})");
  // The answer carries "cached", the stored record does not; apart from that the two are equal.
  Json withCached = expected;
  withCached["cached"] = false;
  EXPECT_EQ(answer, withCached);
  const std::string stored = fileText(out() / "still.json");
  EXPECT_EQ(stored, compactJson(expected));
  // Pins the alphabetical key order in the file, which the comparison with compactJson(expected)
  // alone would not show.
  EXPECT_THAT(stored, ::testing::StartsWith(R"({"cutouts":[{"box":[0,0,300,100],)"));
  EXPECT_EQ(stored.find("cached"), std::string::npos);
  EXPECT_TRUE(exists("cutout-0.png"));
  // One step before any work, one after the texts and one after the cut-outs.
  EXPECT_THAT(steps, ElementsAre(Step{0, 2}, Step{1, 2}, Step{2, 2}));
  EXPECT_EQ(cancelChecks, 1);  // a later cancellation does not stop the job
  EXPECT_THAT(pictures.loads, ElementsAre("photo.jpg"));
}

TEST_F(RunStillTest, APictureWithoutTextOrObjectsStillWritesTheRecord) {
  Json answer = run();
  EXPECT_EQ(answer["texts"], Json::array());
  EXPECT_EQ(answer["cutouts"], Json::array());
  // Compares the exact characters: no spaces, sorted keys, and empty arrays kept rather than left
  // out.
  EXPECT_EQ(fileText(out() / "still.json"),
            R"({"cutouts":[],"height":100,"texts":[],"version":1,"width":300})");
}

TEST_F(RunStillTest, AnswersFromAnyStoredObjectWithoutReadingThePicture) {
  std::filesystem::create_directories(out());
  // An unknown version, a stray member and a false "cached" show that the record is not examined
  // beyond being an object. The answer repeats it with "cached" set to true, and the file keeps
  // its text.
  const std::string stored = R"({"version":7,"cached":false,"note":[1]})";
  // Neither a different source nor a missing one matters once a record exists, so the record is
  // looked up before the source is checked.
  for (std::optional<std::string> source :
       {std::optional<std::string>("other.jpg"), std::optional<std::string>()}) {
    std::ofstream(out() / "still.json") << stored;
    request.source = source;
    Json answer = run();
    EXPECT_EQ(answer, Json::parse(R"({"version":7,"cached":true,"note":[1]})"));
    EXPECT_EQ(fileText(out() / "still.json"), stored);
  }
  EXPECT_TRUE(pictures.loads.empty());
  EXPECT_EQ(pictures.textCalls, 0);
  EXPECT_TRUE(steps.empty());
  EXPECT_EQ(cancelChecks, 0);
}

TEST_F(RunStillTest, ARecordThatIsNotAnObjectIsReplaced) {
  std::filesystem::create_directories(out());
  // An array, cut-off JSON, an empty file and a bare string. From the second round on, the stream
  // first truncates the good record that the round before left behind.
  for (const std::string stored : {"[1,2]", "{\"version\":", "", "\"text\""}) {
    std::ofstream(out() / "still.json") << stored;
    Json answer = run();
    EXPECT_EQ(answer["cached"], false) << stored;
    EXPECT_THAT(fileText(out() / "still.json"), ::testing::StartsWith(R"({"cutouts":)"));
  }
}

TEST_F(RunStillTest, OrderOfChecks) {
  // Both fields are missing, so the message shows that out is checked before source.
  request.out.reset();
  request.source.reset();
  EXPECT_EQ(failure(), "Missing out.");

  request.out = (root / "out").string();
  EXPECT_EQ(failure(), "Missing source.");

  request.source = "missing.jpg";
  EXPECT_EQ(failure(), "The picture could not be read.");
  EXPECT_FALSE(std::filesystem::exists(out()));  // the folder waits for the picture
  EXPECT_TRUE(steps.empty());
}

TEST_F(RunStillTest, CancellationBetweenTextsAndCutOuts) {
  segmentation.observation =
      std::make_shared<fakes::PositionedInstances>(300, 100, std::vector<std::uint8_t>(30000, 1));
  // The flag flips during text recognition, after step 0 was reported. The check that follows ends
  // the job before step 1 and before segmentation starts.
  pictures.duringText = [this] { cancelled = true; };

  EXPECT_EQ(failure(), "Cancelled.");

  EXPECT_THAT(steps, ElementsAre(Step{0, 2}));
  EXPECT_TRUE(std::filesystem::is_directory(out()));
  EXPECT_FALSE(exists("cutout-0.png"));
  EXPECT_FALSE(exists("still.json"));
  EXPECT_TRUE(segmentation.details.empty());
}

TEST_F(RunStillTest, FailuresLeaveNoRecord) {
  pictures.textError = "The recogniser failed.";
  EXPECT_EQ(failure(), "The recogniser failed.");
  EXPECT_TRUE(std::filesystem::is_directory(out()));
  EXPECT_FALSE(exists("still.json"));

  // With the text error gone, the second run gets as far as writing the cut-out, which then fails
  // in its turn.
  pictures.textError.reset();
  segmentation.observation =
      std::make_shared<fakes::PositionedInstances>(300, 100, std::vector<std::uint8_t>(30000, 1));
  pictures.pngFails = true;
  EXPECT_EQ(failure(), "A cut-out could not be written.");
  EXPECT_FALSE(exists("still.json"));
}

TEST_F(RunStillTest, AnOutputPathNamingAFileFails) {
  // A regular file stands where the folder should go. The empty steps show that the folder is made
  // before the first progress report.
  std::ofstream(root / "file") << "x";
  request.out = (root / "file").string();
  EXPECT_THAT(failure(), ::testing::StartsWith("Could not create the folder " + *request.out));
  EXPECT_TRUE(steps.empty());
}

}  // namespace
}  // namespace quillet
