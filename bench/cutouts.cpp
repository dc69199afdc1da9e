// How whole the main object of a still picture comes out: for pictures whose main object's alpha
// is known exactly (NAME.png beside NAME-alpha.png), the intersection over union with that alpha
// (both at one half) of cutout-0.png put back at its box, of the cut-out that matches it best (its
// own, which comes first only when it is the largest), and of all cut-outs together (what the
// foreground alone would give if nothing had to be chosen), and the seconds each picture's
// cut-outs took, with the mean first and own IoU of each folder.
//
//   bench_cutouts [--keep=DIR] [PICTURE.png|FOLDER...]   default: build-fixtures/cutouts (the set
//                 changes are chosen on) and build-fixtures/cutouts-heldout (the set that checks
//                 them); --keep leaves the cut-outs and their records
//                 (records.json) in DIR/N/ to look at
#include "still/cutouts.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <utility>
#include <vector>

#include "backends/system/load_time_settings.h"
#include "backends/system/process_memory.h"
#include "backends/system/uuid.h"
#include "backends/vips/picture_codec.h"
#include "pictures_without_text.h"
#include "platform/segmentation.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double iou(const cv::Mat& a, const cv::Mat& b) {
  const double both = cv::countNonZero(a & b), either = cv::countNonZero(a | b);
  return either > 0 ? both / either : 0.0;
}

// The picture's pixels covered by the cut-out files from..to-1 at their boxes, alpha at one half.
cv::Mat placed(const quillet::Json& records, std::size_t from, std::size_t to,
               const fs::path& folder, cv::Size size) {
  cv::Mat covered = cv::Mat::zeros(size, CV_8U);
  for (std::size_t i = from; i < std::min(to, records.size()); ++i) {
    const quillet::Json& record = records[i];
    const cv::Mat png =
        cv::imread((folder / record.at("file").get<std::string>()).string(), cv::IMREAD_UNCHANGED);
    if (png.empty() || png.channels() != 4) continue;
    cv::Mat alpha;
    cv::extractChannel(png, alpha, 3);
    const cv::Rect box(record.at("box")[0].get<int>(), record.at("box")[1].get<int>(),
                       record.at("box")[2].get<int>(), record.at("box")[3].get<int>());
    cv::Mat target = covered(box);
    target.setTo(255, alpha > 127);
  }
  return covered;
}

// The composites of a folder, in name order.
std::vector<fs::path> picturesIn(const fs::path& folder) {
  std::vector<fs::path> pictures;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() == ".png" && name.find("-alpha") == std::string::npos) {
      pictures.push_back(entry.path());
    }
  }
  std::sort(pictures.begin(), pictures.end());
  return pictures;
}

}  // namespace

int main(int argc, char** argv) {
  quillet::restartWithLoadTimeSettings(argv);  // as the executable does
  quillet::keepFreedBuffersForReuse();         // as the executable does
  std::vector<fs::path> pictures;
  fs::path keep;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--keep=", 0) == 0) {
      keep = arg.substr(7);
    } else if (fs::is_directory(arg)) {
      for (const fs::path& picture : picturesIn(arg)) pictures.push_back(picture);
    } else {
      pictures.emplace_back(arg);
    }
  }
  if (pictures.empty()) {
    const fs::path fixtures = fs::path(QUILLET_SOURCE_DIR) / "build-fixtures";
    for (const char* folder : {"cutouts", "cutouts-heldout"}) {
      for (const fs::path& picture : picturesIn(fixtures / folder)) pictures.push_back(picture);
    }
  }
  std::string pattern = (fs::temp_directory_path() / "quillet-bench-cutouts-XXXXXX").string();
  const fs::path work = keep.empty() ? fs::path(mkdtemp(pattern.data())) : keep;

  auto segmentation = quillet::makeSegmentationService();
  bench::PictureFilesWithoutText service;
  std::printf("%-28s %9s %9s %9s %8s %8s\n", "picture", "first IoU", "own IoU", "all IoU",
              "cutouts", "s");
  // Sums of the first and the own IoU and their count per folder, in the order the folders
  // first appear.
  struct Sums {
    double first = 0, own = 0;
    int count = 0;
  };
  std::vector<std::pair<fs::path, Sums>> means;
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    const fs::path& path = pictures[i];
    const fs::path alphaPath = path.parent_path() / (path.stem().string() + "-alpha.png");
    const cv::Mat truth = cv::imread(alphaPath.string(), cv::IMREAD_GRAYSCALE);
    quillet::Frame picture = quillet::loadPictureUpright(path.string());
    if (truth.empty() || !picture) {
      std::printf("%s: the picture or its alpha cannot be read\n", path.c_str());
      continue;
    }
    const fs::path out = work / std::to_string(i);
    fs::create_directories(out);
    const auto start = Clock::now();
    const quillet::Json records =
        quillet::cutOutObjects(*segmentation, service, *picture, out, quillet::LibuuidSource());
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!keep.empty()) std::ofstream(out / "records.json") << records.dump() << '\n';
    const cv::Mat known = truth > 127;
    const double first = iou(placed(records, 0, 1, out, known.size()), known);
    double own = 0;
    for (std::size_t k = 0; k < records.size(); ++k) {
      own = std::max(own, iou(placed(records, k, k + 1, out, known.size()), known));
    }
    const double all = iou(placed(records, 0, records.size(), out, known.size()), known);
    const fs::path set = path.parent_path();
    auto mean = std::find_if(means.begin(), means.end(),
                             [&](const auto& entry) { return entry.first == set; });
    if (mean == means.end()) mean = means.insert(means.end(), {set, {}});
    mean->second.first += first;
    mean->second.own += own;
    ++mean->second.count;
    std::printf("%-28s %9.3f %9.3f %9.3f %8zu %8.2f\n", path.filename().c_str(), first, own, all,
                records.size(), seconds);
  }
  for (const auto& [set, sum] : means) {
    std::printf("mean IoU of the first cut-out, %s: %.3f; of the object's own: %.3f\n",
                set.filename().c_str(), sum.first / sum.count, sum.own / sum.count);
  }
  std::error_code ignored;
  if (keep.empty()) fs::remove_all(work, ignored);
  return 0;
}
