// An ONNX file read into plain structures: the nodes in their stored (topological) order, the
// constant tensors (initialisers and Constant nodes), the graph's inputs with their shapes and the
// names of its outputs. Keeps the protobuf classes out of everything that builds on it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace quillet::platform {

// A constant tensor: float data kept as the file's bytes (weights are most of a file, and are
// not copied on the way), integer data (INT64 or INT32) in `integers`.
struct OnnxConstant {
  std::vector<std::int64_t> dims;
  std::string bytes;
  std::vector<std::int64_t> integers;
  bool isFloat = false;

  std::span<const float> floats() const {
    return {reinterpret_cast<const float*>(bytes.data()), bytes.size() / sizeof(float)};
  }
};

struct OnnxAttribute {
  std::int64_t integer = 0;
  float real = 0;
  std::string text;
  std::vector<std::int64_t> integers;
};

struct OnnxNode {
  std::string op;
  std::string name;
  std::vector<std::string> inputs;  // an empty name is an omitted optional input
  std::vector<std::string> outputs;
  std::map<std::string, OnnxAttribute> attributes;

  bool has(const std::string& attribute) const { return attributes.count(attribute) > 0; }
  std::int64_t integer(const std::string& attribute, std::int64_t fallback) const;
  float real(const std::string& attribute, float fallback) const;
  std::string text(const std::string& attribute, const std::string& fallback) const;
  std::vector<std::int64_t> integers(const std::string& attribute,
                                     std::vector<std::int64_t> fallback) const;
};

struct OnnxGraph {
  std::vector<OnnxNode> nodes;
  std::map<std::string, OnnxConstant> constants;
  std::vector<std::pair<std::string, std::vector<std::int64_t>>> inputs;  // dims; -1 when free
  std::vector<std::string> outputs;
  // The version of the default operator set: some operators (Softmax) mean another thing before
  // 13. A graph made by hand has the newer meaning.
  std::int64_t opset = 13;
};

// Reads the file. Throws std::runtime_error with the reason when it is not an ONNX model this
// reader understands (unreadable, external data, a constant of another element type).
OnnxGraph readOnnxGraph(const std::filesystem::path& path);

}  // namespace quillet::platform
