// The inference layer's failures as the user sees them.
#include "backends/models/inference.h"

#include <gtest/gtest.h>

#include "base/vision_helper_error.h"

namespace quillet::platform {
namespace {

TEST(Inference, MissingModelNamesItAndTheScriptThatMakesIt) {
  try {
    loadModel("no_such_network.onnx");
    FAIL() << "a missing model loaded";
  } catch (const VisionHelperError& e) {
    EXPECT_EQ(e.description(), "The model no_such_network.onnx is missing; run scripts/models.");
  }
}

TEST(Inference, ModelsAreFoundBesideTheProgram) {
  // Test programs live in <build>/tests, like the server in <build>/bin.
  EXPECT_EQ(modelsFolder(), std::filesystem::path(QUILLET_EXE).parent_path().parent_path() /
                                "share" / "quillet-vision" / "models");
}

}  // namespace
}  // namespace quillet::platform
