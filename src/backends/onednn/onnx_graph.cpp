/*
 * Turns an ONNX file into the plain OnnxGraph structures. The file is mapped, parsed by protobuf
 * and unmapped; the tensors' raw data is then moved out of the parsed model, which is discarded on
 * return. Initialisers are read before the graph inputs, which are checked against them, and
 * Constant nodes join the same map while the nodes are walked in stored order. A failure on the
 * way ends in a std::runtime_error naming the file, tensor or node.
 */
#include "backends/onednn/onnx_graph.h"

#include <fcntl.h>
#include <onnx/onnx_pb.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace quillet::platform {

namespace {

// The tensor's data, taken out of it.
OnnxConstant constantOf(onnx::TensorProto& tensor) {
  OnnxConstant constant;
  constant.dims.assign(tensor.dims().begin(), tensor.dims().end());
  // A scalar has no dims and counts as 1 value; dims {2, 3} give 6, and a dimension of 0 gives 0.
  std::size_t count = 1;
  for (const std::int64_t dim : constant.dims) count *= static_cast<std::size_t>(dim);
  if (tensor.data_location() == onnx::TensorProto::EXTERNAL) {
    throw std::runtime_error("the tensor " + tensor.name() + " is stored outside the file");
  }
  // Moved rather than copied, so large weights are not held twice; the tensor can be converted
  // only once.
  std::string raw = std::move(*tensor.mutable_raw_data());
  switch (tensor.data_type()) {
    case onnx::TensorProto::FLOAT:
      constant.isFloat = true;
      // ONNX keeps values either in raw_data or in a typed field, so empty raw data means looking
      // in the latter. Six floats become 24 bytes here.
      if (raw.empty()) {
        raw.resize(static_cast<std::size_t>(tensor.float_data_size()) * sizeof(float));
        if (!raw.empty()) std::memcpy(raw.data(), tensor.float_data().data(), raw.size());
      }
      // A wrong size leaves the switch with isFloat set, which the check at the end takes as
      // failure.
      if (raw.size() != count * sizeof(float)) break;
      constant.bytes = std::move(raw);
      return constant;
    case onnx::TensorProto::INT64:
      if (raw.empty()) {
        constant.integers.assign(tensor.int64_data().begin(), tensor.int64_data().end());
      } else if (raw.size() == count * sizeof(std::int64_t)) {
        constant.integers.resize(count);
        std::memcpy(constant.integers.data(), raw.data(), raw.size());
      }
      break;
    case onnx::TensorProto::INT32:
      if (raw.empty()) {
        constant.integers.assign(tensor.int32_data().begin(), tensor.int32_data().end());
      } else if (raw.size() == count * sizeof(std::int32_t)) {
        // Raw INT32 values are 4 bytes wide, so they pass through a vector of their own width
        // before being widened to 64 bits.
        std::vector<std::int32_t> values(count);
        std::memcpy(values.data(), raw.data(), raw.size());
        constant.integers.assign(values.begin(), values.end());
      }
      break;
    default:
      throw std::runtime_error("the tensor " + tensor.name() + " has an element type of code " +
                               std::to_string(tensor.data_type()));
  }
  // Float data of the right size has already returned, so isFloat here means a mismatch. Integer
  // raw data of the wrong length was not copied: for dims {3} that is 0 values against 3.
  if (constant.isFloat || constant.integers.size() != count) {
    throw std::runtime_error("the tensor " + tensor.name() + " holds the wrong amount of data");
  }
  return constant;
}

bool parseMapped(const std::filesystem::path& path, onnx::ModelProto& model) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat status {};
  // mmap refuses a length of zero, and ParseFromArray takes its length as an int.
  const bool sized = ::fstat(fd, &status) == 0 && status.st_size > 0 &&
                     status.st_size <= std::numeric_limits<int>::max();
  void* mapped = sized ? ::mmap(nullptr, static_cast<std::size_t>(status.st_size), PROT_READ,
                                MAP_PRIVATE, fd, 0)
                       : MAP_FAILED;
  ::close(fd);
  // The mapping stays valid after its descriptor is closed.
  if (mapped == MAP_FAILED) return false;
  const bool parsed = model.ParseFromArray(mapped, static_cast<int>(status.st_size));
  ::munmap(mapped, static_cast<std::size_t>(status.st_size));
  return parsed;
}

}  // namespace

// The fallback stands in only for an absent attribute. One present with another type gives the
// zero that readOnnxGraph copied from its unset field.
std::int64_t OnnxNode::integer(const std::string& attribute, std::int64_t fallback) const {
  const auto found = attributes.find(attribute);
  return found == attributes.end() ? fallback : found->second.integer;
}

float OnnxNode::real(const std::string& attribute, float fallback) const {
  const auto found = attributes.find(attribute);
  return found == attributes.end() ? fallback : found->second.real;
}

std::string OnnxNode::text(const std::string& attribute, const std::string& fallback) const {
  const auto found = attributes.find(attribute);
  return found == attributes.end() ? fallback : found->second.text;
}

std::vector<std::int64_t> OnnxNode::integers(const std::string& attribute,
                                             std::vector<std::int64_t> fallback) const {
  const auto found = attributes.find(attribute);
  return found == attributes.end() ? fallback : found->second.integers;
}

OnnxGraph readOnnxGraph(const std::filesystem::path& path) {
  // Parsed from the file mapped into memory: parsing from a stream, or from a copy read into a
  // buffer, takes several times longer on a file of hundreds of megabytes.
  onnx::ModelProto model;
  if (!parseMapped(path, model)) {
    throw std::runtime_error("cannot read " + path.string() + " as an ONNX model");
  }
  onnx::GraphProto& graph = *model.mutable_graph();
  OnnxGraph result;
  // The default domain has two spellings. With no entry for it, opset keeps the default of
  // OnnxGraph.
  for (const onnx::OperatorSetIdProto& set : model.opset_import()) {
    if (set.domain().empty() || set.domain() == "ai.onnx") result.opset = set.version();
  }
  for (onnx::TensorProto& tensor : *graph.mutable_initializer()) {
    result.constants[tensor.name()] = constantOf(tensor);
  }
  for (const onnx::ValueInfoProto& input : graph.input()) {
    if (result.constants.count(input.name())) continue;  // older files list initialisers too
    std::vector<std::int64_t> dims;
    for (const auto& dim : input.type().tensor_type().shape().dim()) {
      // A symbolic or unset dimension becomes -1: [N, 3, 224, 224] is stored as {-1, 3, 224, 224}.
      dims.push_back(dim.has_dim_value() ? dim.dim_value() : -1);
    }
    result.inputs.emplace_back(input.name(), std::move(dims));
  }
  for (const onnx::ValueInfoProto& output : graph.output()) result.outputs.push_back(output.name());
  for (onnx::NodeProto& proto : *graph.mutable_node()) {
    // Stored under its output name, a Constant node's tensor is found just like an initialiser,
    // and the node itself is left out of result.nodes.
    if (proto.op_type() == "Constant" && proto.output_size() == 1) {
      for (onnx::AttributeProto& attribute : *proto.mutable_attribute()) {
        if (attribute.name() == "value" && attribute.has_t()) {
          result.constants[proto.output(0)] = constantOf(*attribute.mutable_t());
        }
      }
      if (!result.constants.count(proto.output(0))) {
        throw std::runtime_error("the Constant node " + proto.name() + " holds no tensor");
      }
      continue;
    }
    // An operator's name has meaning only within its domain, so a custom operator must not pass
    // for a standard one of the same name.
    if (!proto.domain().empty() && proto.domain() != "ai.onnx") {
      throw std::runtime_error("the node " + proto.name() + " is of the domain " + proto.domain());
    }
    OnnxNode node;
    node.op = proto.op_type();
    node.name = proto.name();
    node.inputs.assign(proto.input().begin(), proto.input().end());
    node.outputs.assign(proto.output().begin(), proto.output().end());
    // The four fields are copied whatever the attribute's declared type; unset ones read as zero
    // or empty. An attribute of another kind, such as a tensor, keeps just its name, so has()
    // still finds it.
    for (const onnx::AttributeProto& proto_attribute : proto.attribute()) {
      OnnxAttribute attribute;
      attribute.integer = proto_attribute.i();
      attribute.real = proto_attribute.f();
      attribute.text = proto_attribute.s();
      attribute.integers.assign(proto_attribute.ints().begin(), proto_attribute.ints().end());
      node.attributes[proto_attribute.name()] = std::move(attribute);
    }
    result.nodes.push_back(std::move(node));
  }
  return result;
}

}  // namespace quillet::platform
