// The libvips picture back end on real pictures: one photo stored with each of the eight
// orientation tags in JPEG, PNG, WebP and TIFF, as GIF, and as HEIC with rotation boxes, must
// all load as the same upright picture; unreadable and oversized files are refused; PNGs come
// out as 8-bit RGBA. The tagged files are made at run time with ImageMagick, exiftool and
// heif-enc from a photo of scripts/fixtures.
#include "backends/vips/picture_codec.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/vision_helper_error.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;

const fs::path PHOTO = fs::path(QUILLET_FIXTURES) / "photos" / "chelsea.png";  // 451 x 300

bool run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) == 0) return true;
  ADD_FAILURE() << "failed: " << command;
  return false;
}

std::string bytesOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void writeBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Mean absolute difference per channel value of two pictures of the same size (RGB only).
double meanDifference(const PixelRows<std::uint8_t>& a, const PixelRows<std::uint8_t>& b) {
  double sum = 0;
  for (std::int64_t y = 0; y < a.height; ++y) {
    for (std::int64_t x = 0; x < a.width; ++x) {
      for (int c = 0; c < 3; ++c) sum += std::abs(a.row(y)[x * 4 + c] - b.row(y)[x * 4 + c]);
    }
  }
  return sum / static_cast<double>(a.width * a.height * 3);
}

std::uint32_t crc32(const std::string& bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : bytes) {
    crc ^= byte;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}
std::string bigEndian(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
          static_cast<char>(value >> 8), static_cast<char>(value)};
}

class PictureCodecTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string pattern = (fs::temp_directory_path() / "quillet-pictures-XXXXXX").string();
    dir = mkdtemp(pattern.data());
    if (!fs::exists(PHOTO)) return;
    // The pixels turned so that each tag turns them back (ImageMagick rotates clockwise).
    const std::array<const char*, 9> stored = {
        "",          "",           "-flop",       "-rotate 180",
        "-flip",     "-transpose", "-rotate 270", "-transverse",
        "-rotate 90"};
    std::string files;
    for (int tag = 1; tag <= 8; ++tag) {
      const std::string base = (dir / ("o" + std::to_string(tag))).string();
      made = made &&
             run("convert " + PHOTO.string() + " " + stored[tag] + " +repage -quality 95 -write " +
                 base + ".png -write " + base + ".webp -write " + base + ".tif " + base + ".jpg");
      files += " " + base + ".jpg " + base + ".png " + base + ".webp " + base + ".tif";
    }
    made = made && run("exiftool -q -q -overwrite_original -n -Orientation=1" + files);
    for (int tag = 2; tag <= 8; ++tag) {
      const std::string base = (dir / ("o" + std::to_string(tag))).string();
      made =
          made && run("exiftool -q -q -overwrite_original -n -Orientation=" + std::to_string(tag) +
                      " " + base + ".jpg " + base + ".png " + base + ".webp " + base + ".tif");
    }
    made = made && run("convert " + PHOTO.string() + " " + (dir / "photo.gif").string());
    // HEIC keeps its turn in irot boxes (quarter turns anticlockwise), which heif-enc cannot
    // write: heic_transform.py adds them. Like a phone's, the first also carries the turn as an
    // EXIF orientation (heif-enc copies o6.jpg's), which must not turn it a second time.
    const std::string script =
        std::string(QUILLET_SOURCE_DIR) + "/tests/backends/heic_transform.py";
    const std::string pure = (dir / "irot1-stored.png").string();
    made = made && run("convert " + PHOTO.string() + " -rotate 90 " + pure);
    for (auto [stored, angle] : {std::pair{(dir / "o6.jpg").string(), "3"}, std::pair{pure, "1"}}) {
      const std::string base = (dir / (std::string("irot") + angle)).string();
      made = made && run("heif-enc -q 95 " + stored + " -o " + base + "-stored.heic") &&
             run("/usr/bin/python3 " + script + " " + base + "-stored.heic " + base + ".heic " +
                 angle);
    }
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  void SetUp() override {
    if (!fs::exists(PHOTO)) GTEST_SKIP() << PHOTO << " is missing (scripts/fixtures)";
    ASSERT_TRUE(made) << "making the tagged pictures failed (ImageMagick, exiftool, heif-enc)";
  }

  static PixelRows<std::uint8_t> load(const fs::path& path) {
    Frame picture = loadPictureUpright(path.string());
    if (!picture) {
      ADD_FAILURE() << path << " did not load";
      return {};
    }
    EXPECT_EQ(picture->width(), 451) << path;
    EXPECT_EQ(picture->height(), 300) << path;
    return pictureRgba(*picture);
  }

  static inline fs::path dir;
  static inline bool made = true;
};

TEST_F(PictureCodecTest, EveryOrientationTagLoadsUpright) {
  const PixelRows<std::uint8_t> reference = load(PHOTO);
  ASSERT_EQ(reference.width, 451);
  for (const char* format : {"jpg", "png", "webp", "tif"}) {
    for (int tag = 1; tag <= 8; ++tag) {
      const fs::path file = dir / ("o" + std::to_string(tag) + "." + format);
      PixelRows<std::uint8_t> upright = load(file);
      if (upright.width != reference.width || upright.height != reference.height) continue;
      EXPECT_LT(meanDifference(upright, reference), 4.0) << file;
    }
  }
  // The measure tells a mirrored picture apart.
  PixelRows<std::uint8_t> mirrored = reference;
  for (std::int64_t y = 0; y < reference.height; ++y)
    for (std::int64_t x = 0; x < reference.width; ++x)
      std::copy_n(reference.row(y) + (reference.width - 1 - x) * 4, 4,
                  mirrored.data.data() + y * mirrored.bytesPerRow + x * 4);
  EXPECT_GT(meanDifference(mirrored, reference), 20.0);
}

TEST_F(PictureCodecTest, HeicRotationBoxesAndGifLoadUpright) {
  const PixelRows<std::uint8_t> reference = load(PHOTO);
  for (const char* name : {"irot3.heic", "irot1.heic", "photo.gif"}) {
    PixelRows<std::uint8_t> upright = load(dir / name);
    if (upright.width != reference.width || upright.height != reference.height) continue;
    EXPECT_LT(meanDifference(upright, reference), 8.0) << name;  // GIF has 256 colours
  }
}

TEST_F(PictureCodecTest, UnreadableFilesGiveNoPictureAndNoOutput) {
  const std::string jpeg = bytesOf(dir / "o1.jpg");
  writeBytes(dir / "notes.txt", "not a picture\n");
  writeBytes(dir / "table.csv", "1,2,3\n4,5,6\n");
  writeBytes(dir / "damaged.jpg", jpeg.substr(0, 300));  // cut inside its header tables
  std::string png = bytesOf(dir / "o1.png");             // pixel data damaged behind a sound header
  for (std::size_t i = png.find("IDAT") + 100; i < png.size() - 100; i += 50) png[i] = '\x5A';
  writeBytes(dir / "damaged.png", png);
  fs::create_directories(dir / "folder.jpg");

  ::testing::internal::CaptureStderr();
  for (const char* name :
       {"missing.jpg", "folder.jpg", "notes.txt", "table.csv", "damaged.jpg", "damaged.png"}) {
    EXPECT_EQ(loadPictureUpright((dir / name).string()), nullptr) << name;
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(PictureCodecTest, HugePicturesAreRefusedFromTheirHeader) {
  // A PNG whose header claims 100000 x 100000 pixels, with a token of pixel data behind it.
  auto chunk = [](const std::string& type, const std::string& data) {
    return bigEndian(static_cast<std::uint32_t>(data.size())) + type + data +
           bigEndian(crc32(type + data));
  };
  writeBytes(dir / "huge.png", std::string("\x89PNG\r\n\x1a\n", 8) +
                                   chunk("IHDR", bigEndian(100000) + bigEndian(100000) +
                                                     std::string("\x08\x02\0\0\0", 5)) +
                                   chunk("IDAT", "\x78\x9c") + chunk("IEND", ""));
  // A real JPEG whose frame header is changed to 60000 x 60000.
  std::string jpeg = bytesOf(dir / "o1.jpg");
  const std::size_t sof = jpeg.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  jpeg.replace(sof + 5, 4, "\xEA\x60\xEA\x60");
  writeBytes(dir / "huge.jpg", jpeg);

  for (const char* name : {"huge.png", "huge.jpg"}) {
    try {
      loadPictureUpright((dir / name).string());
      ADD_FAILURE() << name << " loaded";
    } catch (const VisionHelperError& e) {
      EXPECT_STREQ(e.what(), "The picture is too large.") << name;
    }
  }
}

TEST_F(PictureCodecTest, PngIsRgbaEightBitAndKeepsEveryValue) {
  // 3 x 2 RGBA with 5 bytes of padding per row and four levels of transparency.
  PixelRows<std::uint8_t> rows{3, 2, 17, std::vector<std::uint8_t>(34, 0xEE)};
  const std::vector<std::uint8_t> values = {255, 0,  0,  255, 0,  255, 0,  128, 0,   0,   255, 0,
                                            10,  20, 30, 1,   40, 50,  60, 255, 200, 100, 50,  254};
  for (int y = 0; y < 2; ++y) std::copy_n(values.begin() + y * 12, 12, rows.data.begin() + y * 17);

  std::optional<std::vector<std::uint8_t>> png = encodeRgbaPng(rows);
  ASSERT_TRUE(png);
  ASSERT_GT(png->size(), 26u);
  EXPECT_EQ((*png)[24], 8);  // bit depth
  EXPECT_EQ((*png)[25], 6);  // colour type: RGBA
  writeBytes(dir / "rgba.png", std::string(png->begin(), png->end()));
  Frame back = loadPictureUpright((dir / "rgba.png").string());
  ASSERT_TRUE(back);
  EXPECT_EQ(pictureRgba(*back).data, values);

  EXPECT_FALSE(encodeRgbaPng(PixelRows<std::uint8_t>{}));
  rows.data.resize(20);  // less data than two rows
  EXPECT_FALSE(encodeRgbaPng(rows));
}

}  // namespace
}  // namespace quillet
