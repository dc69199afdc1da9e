// The whole "still" job with the real services on a 12-megapixel JPEG photo of people with text
// drawn on it: seconds per job, split into loading the picture, text recognition and the rest
// (cut-outs and the record), first run (networks and Tesseract loading) and warm runs. Then the
// character accuracy of the text recogniser on pictures with known strings, next to Tesseract
// alone (the tesseract program on the whole picture, default page segmentation, the same
// languages) on the same pictures in the same run, with the seconds each took.
//
//   bench_still_job [RUNS]     default 3 warm runs; pictures are made with ImageMagick in a
//                              temporary folder from build-fixtures/photos.
#include "still/still_job.h"

#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "backends/system/load_time_settings.h"
#include "backends/system/process_memory.h"
#include "backends/system/uuid.h"
#include "base/request.h"
#include "platform/pictures.h"
#include "platform/segmentation.h"
#include "still/text_recognition.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so a change of the system time during a run does not bend the
// result.
double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs the command through the shell with all its output thrown away, so the exit status is the
// one sign of success. Callers put paths in single quotes because the shell splits the string at
// spaces.
bool run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A file that cannot be opened reads as an empty string, which characterAccuracy() scores as 0
// against a non-empty expected text.
std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The real picture service, timing each call.
class TimedPictures : public quillet::PictureService {
 public:
  // Keeps a reference and does not own the service, so the real one must outlive this wrapper.
  explicit TimedPictures(quillet::PictureService& real) : real_(real) {}
  quillet::Frame loadUpright(const std::string& path) override {
    const auto start = Clock::now();
    quillet::Frame frame = real_.loadUpright(path);
    load += secondsSince(start);
    return frame;
  }
  // std::clock() counts the processor time of the whole process, so textCpu can be larger than
  // text when several threads work at once.
  std::vector<quillet::TextObservation> recognizeText(
      const quillet::PixelBuffer& picture) override {
    const auto start = Clock::now();
    const std::clock_t cpuStart = std::clock();
    auto observations = real_.recognizeText(picture);
    text += secondsSince(start);
    textCpu += static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
    return observations;
  }
  // Passed on untimed: PNG encoding stays in what main() has left over after loading and text, the
  // "cuts s" column.
  std::optional<std::vector<std::uint8_t>> encodePng(
      const quillet::PixelRows<std::uint8_t>& rgba) override {
    return real_.encodePng(rgba);
  }
  // Seconds added up over all calls since main() last set them to zero. A job that loads or reads
  // several times therefore shows the sum.
  double load = 0, text = 0, textCpu = 0;

 private:
  quillet::PictureService& real_;
};

// Text compared by characters: white space runs become one space, ends trimmed.
std::string normalised(const std::string& text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f') {
      // The space is held back until another character follows, so white space at the end is
      // dropped, and at the start nothing is pending because out is still empty. "  a \n b "
      // becomes "a b".
      space = !out.empty();
    } else {
      if (space) out += ' ';
      space = false;
      out += c;
    }
  }
  return out;
}

// Unicode code points of UTF-8 text, so an accented letter counts as one character.
std::vector<char32_t> codePoints(const std::string& text) {
  std::vector<char32_t> points;
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length of the sequence, and the shifted mask on the next line strips
    // its length bits. For é, bytes C3 A9: length 2, mask 0x1F, 0xC3 gives 3, then 3 * 64 + 0x29 =
    // 0xE9. Nothing is validated; a sequence cut off by the end of the text gives a point from the
    // bytes that are there.
    const int length = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
    char32_t point = length == 1 ? byte : byte & (0x3F >> (length - 1));
    for (int k = 1; k < length && i + k < text.size(); ++k) {
      point = (point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    points.push_back(point);
    i += static_cast<std::size_t>(length);
  }
  return points;
}

// 1 - edit distance / expected length, at least 0.
double characterAccuracy(const std::string& expected, const std::string& read) {
  // The expected text must not be empty after normalising, as its length is the divisor below.
  // With "abc" expected and "abd" read, the distance is 1 and the accuracy 1 - 1/3 = 0.667.
  const std::vector<char32_t> a = codePoints(normalised(expected)),
                              b = codePoints(normalised(read));
  // Two rows are enough for the edit distance: row[j] is the distance between the first i - 1
  // characters of a and the first j of b, and next is the same for i characters.
  std::vector<std::size_t> row(b.size() + 1), next(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    next[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      next[j] =
          std::min({row[j] + 1, next[j - 1] + 1, row[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    }
    // After the swap row holds the newest distances, which is why the result is taken from row and
    // not from next. The old values left in next are overwritten in the following round.
    std::swap(row, next);
  }
  // The distance exceeds the expected length when much more was read than is there, hence the
  // lower bound of 0.
  return std::max(0.0, 1.0 - static_cast<double>(row[b.size()]) / static_cast<double>(a.size()));
}

struct Sample {
  std::string name;
  std::string expected;  // lines in reading order
  std::string command;   // ImageMagick arguments before the output file
};

}  // namespace

int main(int argc, char** argv) {
  quillet::restartWithLoadTimeSettings(argv);  // as the executable does
  quillet::keepFreedBuffersForReuse();         // as the executable does
  // Text that is not a number gives 0 from atoi, and the lower bound makes it 1, so the means
  // below do not divide by zero.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const fs::path photos = fs::path(QUILLET_SOURCE_DIR) / "build-fixtures" / "photos";
  // mkdtemp writes the folder's real name over the six X's, so it needs this writable string.
  std::string pattern = (fs::temp_directory_path() / "quillet-bench-still-XXXXXX").string();
  const fs::path folder = mkdtemp(pattern.data());

  // 12 megapixels (4256 x 2820) from a photo of people, with a sign drawn on it.
  const fs::path big = folder / "people-12mp.jpg";
  // The "!" forces exactly 4256 x 2820 whatever the shape of the photo, which keeps the pixel
  // count and the positions of the drawn text fixed.
  if (!run("convert '" + (photos / "person.jpg").string() +
           "' -resize '4256x2820!' -font DejaVu-Sans-Bold -pointsize 140 -fill white "
           "-stroke black -strokewidth 4 -annotate +200+260 'Summer market opens at 9' "
           "-annotate +200+2650 'Entrada livre para todos' -quality 92 '" +
           big.string() + "'")) {
    std::printf("ImageMagick could not make the 12-megapixel photo\n");
    return 1;
  }

  // Both services are made once and shared by all the runs, so that what they load on first use is
  // paid for in the first run and not in the warm ones.
  std::unique_ptr<quillet::PictureService> real = quillet::makePictureService();
  std::unique_ptr<quillet::SegmentationService> segmentation = quillet::makeSegmentationService();
  TimedPictures pictures(*real);
  std::printf("still job on %s (4256 x 2820, 12.0 MP)\n", big.filename().c_str());
  // Processor seconds (all threads) next to the wall clock: the machine may be shared.
  std::printf("%-8s %8s %8s %8s %8s %8s %8s %6s %8s\n", "run", "total s", "cpu s", "load s",
              "text s", "text cpu", "cuts s", "lines", "cutouts");
  double warmTotal = 0, warmLoad = 0, warmText = 0, warmCpu = 0;
  // One run more than asked for: run 0 is the cold one, so the default of 3 does four jobs.
  for (int i = 0; i <= runs; ++i) {
    quillet::Request request;
    request.source = big.string();
    // A new output folder for each run, so that no job finds the record of the run before and
    // answers from it.
    request.out = (folder / ("out" + std::to_string(i))).string();
    pictures.load = pictures.text = pictures.textCpu = 0;
    const auto start = Clock::now();
    const std::clock_t cpuStart = std::clock();
    const quillet::Json result = quillet::runStill(
        request, [] { return false; }, [](std::int64_t, std::int64_t) {}, pictures, *segmentation,
        quillet::LibuuidSource());
    const double total = secondsSince(start);
    const double cpu = static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
    // The remainder, not a measurement: of 5.0 s with 0.4 s loading and 2.1 s text, 2.5 s are left
    // for segmentation, PNG encoding, writing files and the record.
    const double cuts = total - pictures.load - pictures.text;
    std::printf("%-8s %8.2f %8.2f %8.2f %8.2f %8.2f %8.2f %6zu %8zu\n", i == 0 ? "first" : "warm",
                total, cpu, pictures.load, pictures.text, pictures.textCpu, cuts,
                result.at("texts").size(), result.at("cutouts").size());
    // The recognised lines are printed once, from the last run, to keep the table readable.
    if (i == runs) {
      for (const quillet::Json& text : result.at("texts")) {
        std::printf("  read: %s (%.2f)\n", text.at("text").get<std::string>().c_str(),
                    text.at("confidence").get<double>());
      }
    }
    // The first run is left out of the means, which are divided by runs and not by runs + 1.
    if (i > 0) {
      warmTotal += total;
      warmLoad += pictures.load;
      warmText += pictures.text;
      warmCpu += cpu;
    }
  }
  std::printf(
      "warm mean: %.2f s per 12 MP picture (load %.2f, text %.2f, cut-outs and record "
      "%.2f), %.2f processor s; target 6 s\n\n",
      warmTotal / runs, warmLoad / runs, warmText / runs, (warmTotal - warmLoad - warmText) / runs,
      warmCpu / runs);

  const std::string text = "-font DejaVu-Sans -fill black";
  // The expected strings repeat what the commands draw, so change both together. In "screen" the
  // menu words are drawn three spaces apart but expected with one, which normalised() evens out.
  // In "tilted" the text is drawn turned by 6 degrees and the picture is then turned back by 3, so
  // it ends up about 3 degrees off level.
  const std::vector<Sample> samples = {
      {"document",
       "Quarterly report for the board\nSales grew 12% in Lisbon and Porto\nCosts fell "
       "in the second half of 2024",
       "-size 1600x520 xc:white " + text +
           " -pointsize 44 -annotate +60+110 'Quarterly report for "
           "the board' -pointsize 36 -annotate +60+260 'Sales grew 12% in Lisbon and Porto' "
           "-annotate +60+400 'Costs fell in the second half of 2024'"},
      {"photo sign", "FRESH BREAD\nOpen every day until 8 pm",
       "'" + (photos / "chelsea.png").string() +
           "' -resize 1600x -font DejaVu-Sans-Bold -fill "
           "white -stroke black -strokewidth 2 -pointsize 90 -annotate +120+200 'FRESH BREAD' "
           "-pointsize 56 -annotate +120+860 'Open every day until 8 pm'"},
      {"tilted", "Platform 4 trains to Coimbra\nAchtung: Türen schließen",
       "-size 1400x600 xc:'#f2e6c8' -font DejaVu-Sans -fill '#202060' -pointsize 54 "
       "-annotate 6x6+80+200 'Platform 4 trains to Coimbra' -annotate 6x6+80+420 'Achtung: "
       "Türen schließen' -background '#f2e6c8' -rotate -3"},
      {"accents", "Le café à côté de la gare\nOù êtes-vous, Françoise ?\nAtenção: saída à direita",
       "-size 1400x460 xc:white " + text +
           " -pointsize 50 -annotate +60+110 'Le café à côté de la gare' -annotate +60+240 'Où "
           "êtes-vous, Françoise ?' -annotate +60+370 'Atenção: saída à direita'"},
      {"screen",
       "File Edit View Window Help\nSaved 3 minutes ago\nSearch settings\nUpdates are "
       "available for 5 packages",
       "-size 900x260 xc:'#ececec' -font DejaVu-Sans -fill '#222222' -pointsize 14 -annotate "
       "+20+30 'File   Edit   View   Window   Help' -annotate +20+90 'Saved 3 minutes ago' "
       "-annotate +20+150 'Search settings' -annotate +20+210 'Updates are available for 5 "
       "packages'"},
  };
  std::printf("%-12s %10s %8s %10s %8s\n", "picture", "ours acc", "ours s", "tess acc", "tess s");
  double ours = 0, alone = 0;
  for (const Sample& sample : samples) {
    // The first word of the name becomes the file name: "photo sign" gives photo.png. Without a
    // space find() returns npos and the whole name is taken.
    const fs::path file = folder / (sample.name.substr(0, sample.name.find(' ')) + ".png");
    if (!run("convert " + sample.command + " '" + file.string() + "'")) {
      std::printf("ImageMagick could not make %s\n", sample.name.c_str());
      return 1;
    }
    // Loaded before the clock starts, so "ours s" is recognition alone, while "tess s" also holds
    // starting the program and reading the file.
    quillet::Frame picture = real->loadUpright(file.string());
    auto start = Clock::now();
    const quillet::Json objects = quillet::recognizeText(*real, *picture);
    const double ourSeconds = secondsSince(start);
    std::string read;
    // The order of the objects counts, since the edit distance compares the joined text from start
    // to end. The line breaks become spaces in normalised().
    for (const quillet::Json& object : objects) read += object.at("text").get<std::string>() + "\n";

    start = Clock::now();
    // The tesseract program adds ".txt" to the output name it is given, so the text is read from
    // tesseract.txt.
    const fs::path base = folder / "tesseract";
    run("tesseract '" + file.string() + "' '" + base.string() + "' -l eng+por+fra+deu+spa+ita");
    const double tesseractSeconds = secondsSince(start);
    const std::string tesseractRead = readText(base.string() + ".txt");

    const double a = characterAccuracy(sample.expected, read);
    const double b = characterAccuracy(sample.expected, tesseractRead);
    ours += a;
    alone += b;
    std::printf("%-12s %10.3f %8.2f %10.3f %8.2f\n", sample.name.c_str(), a, ourSeconds, b,
                tesseractSeconds);
    std::printf("  ours: %s\n", normalised(read).c_str());
    std::printf("  tess: %s\n", normalised(tesseractRead).c_str());
  }
  // Each picture weighs the same in the mean, however long its text is.
  const double n = static_cast<double>(samples.size());
  std::printf("mean character accuracy: ours %.3f, Tesseract alone %.3f (ratio %.2f)\n", ours / n,
              alone / n, alone > 0 ? ours / alone : 0.0);

  rusage usage{};
  // Linux gives ru_maxrss in kilobytes, hence the division by 1024. RUSAGE_SELF leaves out child
  // processes, so the memory of ImageMagick and the tesseract program is not in this figure.
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak resident memory: %.0f MB\n", usage.ru_maxrss / 1024.0);
  std::error_code ignored;
  // The overload with an error code does not throw when the folder cannot be removed, so a failed
  // clean-up does not spoil a finished benchmark.
  fs::remove_all(folder, ignored);
  return 0;
}
