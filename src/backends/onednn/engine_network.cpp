#include "backends/onednn/engine_network.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <oneapi/dnnl/dnnl.hpp>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <stdexcept>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "backends/onednn/onnx_graph.h"

namespace quillet::platform {

namespace {

using dnnl::algorithm;
using dnnl::memory;
using Dims = std::vector<std::int64_t>;

[[noreturn]] void refuse(const std::string& why) { throw std::runtime_error(why); }

std::int64_t product(const Dims& dims) {
  std::int64_t total = 1;
  for (const std::int64_t dim : dims) total *= dim;
  return total;
}

// ---- The network as the operations oneDNN has, before any layout is chosen ----

enum class Kind { convolution, deconvolution, pooling, resampling, concat, binary, eltwise, prelu };

// An operation fused into a convolution or binary operation: it works on the result in place.
struct PostOp {
  enum class Type { eltwise, binaryTensor, binaryConstant } type;
  algorithm method = algorithm::undef;
  float alpha = 0, beta = 0;  // eltwise
  std::string tensor;         // binaryTensor: the second operand
  std::vector<float> values;  // binaryConstant: one value or one per channel
};

struct Op {
  Kind kind;
  std::string node;  // the ONNX node it comes from, for messages
  std::vector<std::string> inputs;
  std::string output;
  Dims outputDims;
  // Convolution and deconvolution: weights in ONNX order (OIHW; IOHW for a deconvolution), the
  // file's own until something changes them.
  std::span<const float> sharedWeights;
  std::vector<float> ownWeights;
  Dims weightDims;
  std::vector<float> bias;
  std::int64_t groups = 1;
  Dims strides{1, 1}, dilations{0, 0}, padBegin{0, 0}, padEnd{0, 0}, kernel{1, 1};
  algorithm method = algorithm::undef;  // pooling, resampling, binary, eltwise
  float alpha = 0, beta = 0;            // eltwise
  std::vector<float> constant;          // binary with a constant second operand (1 or C values)
  std::vector<float> slopes;            // prelu, one per channel
  std::vector<PostOp> post;
  std::size_t position = 0;  // its place in the order of execution
  bool absorbed = false;     // fused into another operation

  std::span<const float> weights() const {
    return ownWeights.empty() ? sharedWeights : std::span<const float>(ownWeights);
  }
  std::vector<float>& changedWeights() {
    if (ownWeights.empty()) ownWeights.assign(sharedWeights.begin(), sharedWeights.end());
    return ownWeights;
  }
};

// The ONNX graph turned into operations: shapes inferred, batch normalisation folded, the
// hard-swish pattern found, constants taken in as scalars or per-channel values.
class Lowering {
 public:
  explicit Lowering(const OnnxGraph& graph) : graph_(graph) {
    if (graph.inputs.size() != 1)
      refuse("the network has " + std::to_string(graph.inputs.size()) + " inputs");
    const auto& [name, dims] = graph.inputs.front();
    if (dims.size() != 4 || dims[0] != 1 ||
        std::any_of(dims.begin(), dims.end(), [](std::int64_t d) { return d <= 0; })) {
      refuse("the input " + name + " is not of a fixed shape 1xCxHxW");
    }
    shapes_[name] = dims;
    for (const OnnxNode& node : graph.nodes) {
      for (const std::string& input : node.inputs) ++uses_[input];
    }
    for (const std::string& output : graph.outputs) ++uses_[output];
    for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
      for (const std::string& output : graph.nodes[i].outputs) producer_[output] = i;
    }
    for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
      if (!skipped_.count(i)) lower(i);
    }
    for (const std::string& output : graph.outputs) {
      if (!shapes_.count(resolve(output))) refuse("the output " + output + " is never computed");
    }
  }

  std::vector<Op> ops;
  std::map<std::string, Dims> shapes_;

  // The tensor an Identity or Transpose output stands for.
  std::string resolve(const std::string& name) const {
    std::string current = name;
    for (auto found = alias_.find(current); found != alias_.end(); found = alias_.find(current)) {
      current = found->second;
    }
    return current;
  }

  // The axis order of a graph output when a Transpose led to it (empty: none).
  Dims permutationOf(const std::string& output) const {
    Dims permutation;
    std::string current = output;
    for (auto found = alias_.find(current); found != alias_.end(); found = alias_.find(current)) {
      if (auto turned = permutations_.find(current); turned != permutations_.end()) {
        if (!permutation.empty()) refuse("the output " + output + " is transposed twice");
        permutation = turned->second;
      }
      current = found->second;
    }
    return permutation;
  }

 private:
  const OnnxGraph& graph_;
  std::map<std::string, int> uses_;
  std::map<std::string, std::size_t> producer_;
  std::set<std::size_t> skipped_;
  std::map<std::string, std::string> alias_;
  std::map<std::string, Dims> permutations_;

  const OnnxConstant* constant(const std::string& name) const {
    const auto found = graph_.constants.find(name);
    return found == graph_.constants.end() ? nullptr : &found->second;
  }

  // The one consumer of a tensor and its index, when it has exactly one and is no graph output.
  const OnnxNode* onlyConsumer(const std::string& tensor, std::size_t* index = nullptr) const {
    const auto uses = uses_.find(tensor);
    if (uses == uses_.end() || uses->second != 1) return nullptr;
    if (std::find(graph_.outputs.begin(), graph_.outputs.end(), tensor) != graph_.outputs.end()) {
      return nullptr;
    }
    for (std::size_t i = 0; i < graph_.nodes.size(); ++i) {
      const auto& inputs = graph_.nodes[i].inputs;
      if (std::find(inputs.begin(), inputs.end(), tensor) != inputs.end()) {
        if (index) *index = i;
        return &graph_.nodes[i];
      }
    }
    return nullptr;
  }

  // A dynamic tensor's shape; refuses a transposed tensor used inside the network.
  const Dims& shapeOf(const std::string& tensor, const OnnxNode& node) const {
    if (permutations_.count(tensor)) refuse("the node " + node.name + " reads a transposed tensor");
    const auto found = shapes_.find(resolve(tensor));
    if (found == shapes_.end()) {
      refuse("the node " + node.name + " (" + node.op + ") reads " + tensor +
             ", which is neither computed nor constant");
    }
    return found->second;
  }

  // A float constant of one value.
  std::optional<float> scalar(const std::string& name) const {
    const OnnxConstant* c = constant(name);
    if (!c || !c->isFloat || c->floats().size() != 1) return std::nullopt;
    return c->floats().front();
  }

  // A float constant that broadcasts to one value per channel of an NCHW tensor with `channels`
  // channels: its values (one, or one per channel), or nothing.
  std::optional<std::vector<float>> perChannel(const std::string& name,
                                               std::int64_t channels) const {
    const OnnxConstant* c = constant(name);
    if (!c || !c->isFloat) return std::nullopt;
    const std::vector<float> values(c->floats().begin(), c->floats().end());
    if (values.size() == 1) return values;
    Dims dims = c->dims;
    while (dims.size() < 4) dims.insert(dims.begin(), 1);
    if (dims.size() == 4 && dims[0] == 1 && dims[1] == channels && dims[2] == 1 && dims[3] == 1) {
      return values;
    }
    return std::nullopt;
  }

  static Dims pair(const Dims& values, const std::string& what, const OnnxNode& node) {
    if (values.size() != 2) refuse("the node " + node.name + " has a " + what + " of another rank");
    return values;
  }

  void add(Op op, const OnnxNode& node) {
    op.node = node.name;
    for (std::string& input : op.inputs) input = resolve(input);
    op.position = ops.size();
    shapes_[op.output] = op.outputDims;
    ops.push_back(std::move(op));
  }

  void checkPadding(const OnnxNode& node) const {
    const std::string pad = node.text("auto_pad", "NOTSET");
    if (pad != "NOTSET" && pad != "VALID") refuse("the node " + node.name + " pads " + pad);
  }

  void lower(std::size_t index) {
    const OnnxNode& node = graph_.nodes[index];
    const std::string& op = node.op;
    if (node.outputs.empty()) refuse("the node " + node.name + " has no output");
    if (op == "Conv" || op == "ConvTranspose") return lowerConvolution(index);
    if (op == "Pad") return lowerPad(node);
    if (op == "Relu" || op == "Sigmoid" || op == "Tanh" || op == "HardSwish" || op == "LeakyRelu" ||
        op == "Clip" || op == "HardSigmoid") {
      return lowerActivation(node);
    }
    if (op == "Add" || op == "Sub" || op == "Mul" || op == "Div") return lowerArithmetic(index);
    if (op == "BatchNormalization") return lowerNormalisation(node);
    if (op == "PRelu") return lowerPrelu(node);
    if (op == "MaxPool" || op == "AveragePool" || op == "GlobalAveragePool" ||
        op == "GlobalMaxPool") {
      return lowerPooling(node);
    }
    if (op == "Resize" || op == "Upsample") return lowerResize(node);
    if (op == "Concat") return lowerConcat(node);
    if (op == "Identity" || op == "Dropout") {
      if (!shapes_.count(resolve(node.inputs.at(0)))) shapeOf(node.inputs[0], node);
      alias_[node.outputs[0]] = node.inputs[0];
      return;
    }
    if (op == "Transpose") {
      if (shapeOf(node.inputs.at(0), node).size() != 4)
        refuse("the node " + node.name + " transposes another rank");
      alias_[node.outputs[0]] = node.inputs[0];
      permutations_[node.outputs[0]] = node.integers("perm", {0, 3, 2, 1});
      return;
    }
    refuse("the node " + node.name + " (" + op + ") has no counterpart here");
  }

  void lowerConvolution(std::size_t index) {
    const OnnxNode& node = graph_.nodes[index];
    const bool transposed = node.op == "ConvTranspose";
    const Dims& in = shapeOf(node.inputs.at(0), node);
    const OnnxConstant* weights = node.inputs.size() > 1 ? constant(node.inputs[1]) : nullptr;
    if (!weights || !weights->isFloat || weights->dims.size() != 4 || in.size() != 4) {
      refuse("the node " + node.name + " is not a 2-D convolution with constant weights");
    }
    checkPadding(node);
    Op conv;
    conv.kind = transposed ? Kind::deconvolution : Kind::convolution;
    conv.inputs = {node.inputs[0]};
    conv.sharedWeights = weights->floats();
    conv.weightDims = weights->dims;
    conv.groups = node.integer("group", 1);
    const std::int64_t outChannels = transposed ? weights->dims[1] * conv.groups : weights->dims[0];
    const std::int64_t inChannels = transposed ? weights->dims[0] : weights->dims[1] * conv.groups;
    if (in[1] != inChannels || outChannels % conv.groups != 0 || (transposed && conv.groups != 1)) {
      refuse("the node " + node.name + " has weights that do not fit its input");
    }
    conv.kernel = {weights->dims[2], weights->dims[3]};
    if (node.has("kernel_shape") && node.integers("kernel_shape", {}) != conv.kernel) {
      refuse("the node " + node.name + " has a kernel shape unlike its weights");
    }
    conv.strides = pair(node.integers("strides", {1, 1}), "stride", node);
    const Dims dilation = pair(node.integers("dilations", {1, 1}), "dilation", node);
    conv.dilations = {dilation[0] - 1, dilation[1] - 1};
    const Dims pads = node.integers("pads", {0, 0, 0, 0});
    if (pads.size() != 4) refuse("the node " + node.name + " has pads of another rank");
    conv.padBegin = {pads[0], pads[1]};
    conv.padEnd = {pads[2], pads[3]};
    conv.bias.assign(static_cast<std::size_t>(outChannels), 0.0f);
    if (node.inputs.size() > 2 && !node.inputs[2].empty()) {
      const OnnxConstant* bias = constant(node.inputs[2]);
      if (!bias || !bias->isFloat || bias->floats().size() != conv.bias.size()) {
        refuse("the node " + node.name + " has no constant bias of one value per channel");
      }
      conv.bias.assign(bias->floats().begin(), bias->floats().end());
    }
    Dims out{1, outChannels, 0, 0};
    for (int axis = 0; axis < 2; ++axis) {
      const std::int64_t span = dilation[axis] * (conv.kernel[axis] - 1) + 1;
      if (transposed) {
        if (node.has("output_shape")) refuse("the node " + node.name + " gives an output shape");
        const Dims extra = node.integers("output_padding", {0, 0});
        out[2 + axis] = conv.strides[axis] * (in[2 + axis] - 1) + extra.at(axis) + span -
                        conv.padBegin[axis] - conv.padEnd[axis];
        conv.padEnd[axis] -= extra.at(axis);
      } else {
        out[2 + axis] =
            (in[2 + axis] + conv.padBegin[axis] + conv.padEnd[axis] - span) / conv.strides[axis] +
            1;
      }
      if (out[2 + axis] <= 0) refuse("the node " + node.name + " gives an empty output");
    }
    conv.output = node.outputs[0];
    conv.outputDims = out;

    // Batch normalisation right after a convolution becomes part of its weights and bias.
    std::size_t next = 0;
    const OnnxNode* norm = onlyConsumer(conv.output, &next);
    if (!transposed && norm && norm->op == "BatchNormalization") {
      if (const auto folded = normalisation(*norm, outChannels)) {
        const auto& [scale, shift] = *folded;
        std::vector<float>& weights = conv.changedWeights();
        const std::size_t perChannel = weights.size() / static_cast<std::size_t>(outChannels);
        for (std::size_t o = 0; o < scale.size(); ++o) {
          for (std::size_t i = 0; i < perChannel; ++i) weights[o * perChannel + i] *= scale[o];
          conv.bias[o] = conv.bias[o] * scale[o] + shift[o];
        }
        conv.output = norm->outputs[0];
        skipped_.insert(next);
      }
    }
    add(std::move(conv), node);
  }

  // Batch normalisation as a scale and shift per channel, or nothing when its parameters are not
  // constants of that size.
  std::optional<std::pair<std::vector<float>, std::vector<float>>> normalisation(
      const OnnxNode& node, std::int64_t channels) const {
    if (node.inputs.size() < 5 || node.outputs.size() != 1) return std::nullopt;
    std::vector<const OnnxConstant*> parameters;
    for (int i = 1; i < 5; ++i) {
      const OnnxConstant* c = constant(node.inputs[i]);
      if (!c || !c->isFloat || c->floats().size() != static_cast<std::size_t>(channels)) {
        return std::nullopt;
      }
      parameters.push_back(c);
    }
    const float epsilon = node.real("epsilon", 1e-5f);
    std::vector<float> scale(channels), shift(channels);
    for (std::size_t c = 0; c < scale.size(); ++c) {
      scale[c] = parameters[0]->floats()[c] / std::sqrt(parameters[3]->floats()[c] + epsilon);
      shift[c] = parameters[1]->floats()[c] - parameters[2]->floats()[c] * scale[c];
    }
    return std::make_pair(std::move(scale), std::move(shift));
  }

  void lowerNormalisation(const OnnxNode& node) {
    const Dims& in = shapeOf(node.inputs.at(0), node);
    const auto folded = in.size() == 4 ? normalisation(node, in[1]) : std::nullopt;
    if (!folded) refuse("the node " + node.name + " has no constant parameters per channel");
    const std::string middle = node.outputs[0] + "#scaled";
    Op scale;
    scale.kind = Kind::binary;
    scale.method = algorithm::binary_mul;
    scale.inputs = {node.inputs[0]};
    scale.constant = folded->first;
    scale.output = middle;
    scale.outputDims = in;
    add(std::move(scale), node);
    Op shift;
    shift.kind = Kind::binary;
    shift.method = algorithm::binary_add;
    shift.inputs = {middle};
    shift.constant = folded->second;
    shift.output = node.outputs[0];
    shift.outputDims = in;
    add(std::move(shift), node);
  }

  // Channel padding with zeros (a narrower residual joining a wider one) as a 1x1 convolution
  // whose weights copy each channel into its place.
  void lowerPad(const OnnxNode& node) {
    const Dims& in = shapeOf(node.inputs.at(0), node);
    Dims pads = node.integers("pads", {});
    if (node.inputs.size() > 1) {
      const OnnxConstant* c = constant(node.inputs[1]);
      if (!c || c->isFloat) refuse("the node " + node.name + " has no constant pads");
      pads = c->integers;
    }
    const bool zero = node.inputs.size() < 3 || node.inputs[2].empty() ||
                      scalar(node.inputs[2]).value_or(1.0f) == 0.0f;
    if (node.text("mode", "constant") != "constant" || !zero || in.size() != 4 ||
        pads.size() != 8) {
      refuse("the node " + node.name + " pads other than with zeros on 4 axes");
    }
    for (int axis : {0, 2, 3, 4, 6, 7}) {
      if (pads[axis] != 0) refuse("the node " + node.name + " pads other axes than channels");
    }
    const std::int64_t before = pads[1], out = in[1] + pads[1] + pads[5];
    if (before < 0 || pads[5] < 0) refuse("the node " + node.name + " crops");
    Op conv;
    conv.kind = Kind::convolution;
    conv.inputs = {node.inputs[0]};
    conv.weightDims = {out, in[1], 1, 1};
    conv.ownWeights.assign(static_cast<std::size_t>(out * in[1]), 0.0f);
    for (std::int64_t c = 0; c < in[1]; ++c) conv.ownWeights[(c + before) * in[1] + c] = 1.0f;
    conv.bias.assign(static_cast<std::size_t>(out), 0.0f);
    conv.output = node.outputs[0];
    conv.outputDims = {1, out, in[2], in[3]};
    add(std::move(conv), node);
  }

  void lowerActivation(const OnnxNode& node) {
    const Dims& in = shapeOf(node.inputs.at(0), node);
    Op op;
    op.kind = Kind::eltwise;
    op.inputs = {node.inputs[0]};
    op.output = node.outputs[0];
    op.outputDims = in;
    if (node.op == "Relu") {
      op.method = algorithm::eltwise_relu;
    } else if (node.op == "LeakyRelu") {
      op.method = algorithm::eltwise_relu;
      op.alpha = node.real("alpha", 0.01f);
    } else if (node.op == "Sigmoid") {
      op.method = algorithm::eltwise_logistic;
    } else if (node.op == "Tanh") {
      op.method = algorithm::eltwise_tanh;
    } else if (node.op == "HardSwish") {
      op.method = algorithm::eltwise_hardswish;
    } else if (node.op == "Clip") {
      op.method = algorithm::eltwise_clip;
      op.alpha = node.real("min", std::numeric_limits<float>::lowest());
      op.beta = node.real("max", std::numeric_limits<float>::max());
      for (std::size_t i = 1; i < node.inputs.size() && i < 3; ++i) {
        if (node.inputs[i].empty()) continue;
        const auto bound = scalar(node.inputs[i]);
        if (!bound) refuse("the node " + node.name + " has bounds that are not constants");
        (i == 1 ? op.alpha : op.beta) = *bound;
      }
    } else {  // HardSigmoid: max(0, min(1, alpha x + beta)), as a scaling then a clip
      Op linear = op;
      linear.method = algorithm::eltwise_linear;
      linear.alpha = node.real("alpha", 0.2f);
      linear.beta = node.real("beta", 0.5f);
      linear.output = node.outputs[0] + "#linear";
      add(std::move(linear), node);
      op.inputs = {node.outputs[0] + "#linear"};
      op.method = algorithm::eltwise_clip;
      op.alpha = 0;
      op.beta = 1;
    }
    add(std::move(op), node);
  }

  // x * clip(x + 3, 0, 6) / 6 written out with Add, Clip, Mul and Div (in either order of the last
  // two): the name of its result, and the indexes of the nodes it spans, or nothing.
  std::optional<std::pair<std::string, std::vector<std::size_t>>> hardSwish(
      const OnnxNode& add, const std::string& x) const {
    std::size_t clipIndex = 0, thirdIndex = 0, lastIndex = 0;
    const OnnxNode* clip = onlyConsumer(add.outputs[0], &clipIndex);
    if (!clip || clip->op != "Clip") return std::nullopt;
    float low = clip->real("min", std::numeric_limits<float>::lowest());
    float high = clip->real("max", std::numeric_limits<float>::max());
    if (clip->inputs.size() > 1 && !clip->inputs[1].empty())
      low = scalar(clip->inputs[1]).value_or(-1);
    if (clip->inputs.size() > 2 && !clip->inputs[2].empty())
      high = scalar(clip->inputs[2]).value_or(-1);
    if (low != 0.0f || high != 6.0f) return std::nullopt;
    const OnnxNode* third = onlyConsumer(clip->outputs[0], &thirdIndex);
    if (!third) return std::nullopt;
    // A division by 6 or a multiplication by 1/6 of `tensor`.
    auto sixth = [&](const OnnxNode& n, const std::string& tensor) {
      if (n.inputs.size() != 2) return false;
      if (n.op == "Div") return n.inputs[0] == tensor && scalar(n.inputs[1]) == 6.0f;
      if (n.op != "Mul") return false;
      const std::string& other = n.inputs[0] == tensor ? n.inputs[1] : n.inputs[0];
      const auto value = scalar(other);
      return value && std::abs(*value - 1.0f / 6.0f) < 1e-6f;
    };
    auto timesX = [&](const OnnxNode& n, const std::string& tensor) {
      return n.op == "Mul" && n.inputs.size() == 2 &&
             ((n.inputs[0] == x && n.inputs[1] == tensor) ||
              (n.inputs[1] == x && n.inputs[0] == tensor));
    };
    const OnnxNode* last = nullptr;
    if (timesX(*third, clip->outputs[0])) {
      last = onlyConsumer(third->outputs[0], &lastIndex);
      if (!last || !sixth(*last, third->outputs[0])) return std::nullopt;
    } else if (sixth(*third, clip->outputs[0])) {
      last = onlyConsumer(third->outputs[0], &lastIndex);
      if (!last || !timesX(*last, third->outputs[0])) return std::nullopt;
    } else {
      return std::nullopt;
    }
    return std::make_pair(last->outputs[0],
                          std::vector<std::size_t>{clipIndex, thirdIndex, lastIndex});
  }

  void lowerArithmetic(std::size_t index) {
    const OnnxNode& node = graph_.nodes[index];
    if (node.inputs.size() != 2) refuse("the node " + node.name + " does not have two inputs");
    const std::string& a = node.inputs[0];
    const std::string& b = node.inputs[1];
    const bool aConstant = constant(a) != nullptr, bConstant = constant(b) != nullptr;
    if (aConstant && bConstant) refuse("the node " + node.name + " works on constants only");
    const std::string& x = aConstant ? b : a;
    const std::string& c = aConstant ? a : b;
    const Dims& dims = shapeOf(x, node);
    if (dims.size() != 4) refuse("the node " + node.name + " works on another rank than 4");
    Op op;
    op.inputs = {x};
    op.output = node.outputs[0];
    op.outputDims = dims;
    const bool commutative = node.op == "Add" || node.op == "Mul";
    const algorithm binaryOf = node.op == "Add"   ? algorithm::binary_add
                               : node.op == "Sub" ? algorithm::binary_sub
                               : node.op == "Mul" ? algorithm::binary_mul
                                                  : algorithm::binary_div;
    if (aConstant || bConstant) {
      if (node.op == "Add" && scalar(c) == 3.0f) {
        if (auto swish = hardSwish(node, x)) {
          op.kind = Kind::eltwise;
          op.method = algorithm::eltwise_hardswish;
          op.output = swish->first;
          for (const std::size_t spanned : swish->second) skipped_.insert(spanned);
          return add(std::move(op), node);
        }
      }
      if (!commutative && aConstant) refuse("the node " + node.name + " has its constant first");
      if (const auto value = scalar(c)) {  // alpha x + beta
        op.kind = Kind::eltwise;
        op.method = algorithm::eltwise_linear;
        op.alpha = node.op == "Mul" ? *value : node.op == "Div" ? 1.0f / *value : 1.0f;
        op.beta = node.op == "Add" ? *value : node.op == "Sub" ? -*value : 0.0f;
        return add(std::move(op), node);
      }
      const auto values = perChannel(c, dims[1]);
      if (!values)
        refuse("the node " + node.name + " has a constant of another shape than per channel");
      op.kind = Kind::binary;
      op.method = binaryOf;
      op.constant = *values;
      return add(std::move(op), node);
    }
    const Dims& other = shapeOf(b, node);
    op.kind = Kind::binary;
    op.method = binaryOf;
    op.inputs = {a, b};
    const auto broadcastsPerChannel = [](const Dims& small, const Dims& full) {
      return small.size() == 4 && small[0] == 1 && small[1] == full[1] && small[2] == 1 &&
             small[3] == 1;
    };
    if (other == dims || broadcastsPerChannel(other, dims)) return add(std::move(op), node);
    if (commutative && broadcastsPerChannel(dims, other)) {
      op.inputs = {b, a};
      op.outputDims = other;
      return add(std::move(op), node);
    }
    refuse("the node " + node.name + " broadcasts in a way not handled here");
  }

  void lowerPrelu(const OnnxNode& node) {
    const Dims& in = shapeOf(node.inputs.at(0), node);
    const auto slopes = node.inputs.size() == 2 && in.size() == 4
                            ? perChannel(node.inputs[1], in[1])
                            : std::nullopt;
    if (!slopes) refuse("the node " + node.name + " has no constant slope per channel");
    Op op;
    op.kind = Kind::prelu;
    op.inputs = {node.inputs[0]};
    op.output = node.outputs[0];
    op.outputDims = in;
    op.slopes = slopes->size() == 1 ? std::vector<float>(in[1], slopes->front()) : *slopes;
    add(std::move(op), node);
  }

  void lowerPooling(const OnnxNode& node) {
    const Dims& in = shapeOf(node.inputs.at(0), node);
    if (in.size() != 4) refuse("the node " + node.name + " pools another rank than 4");
    Op op;
    op.kind = Kind::pooling;
    op.inputs = {node.inputs[0]};
    op.output = node.outputs.at(0);
    if (node.outputs.size() > 1 && !node.outputs[1].empty()) {
      refuse("the node " + node.name + " asks for the indexes of its maxima");
    }
    const bool global = node.op.rfind("Global", 0) == 0;
    const bool maximum = node.op.find("Max") != std::string::npos;
    if (global) {
      op.kernel = {in[2], in[3]};
      op.strides = {in[2], in[3]};
      op.method = maximum ? algorithm::pooling_max : algorithm::pooling_avg_include_padding;
      op.outputDims = {1, in[1], 1, 1};
      return add(std::move(op), node);
    }
    checkPadding(node);
    op.kernel = pair(node.integers("kernel_shape", {}), "kernel", node);
    op.strides = pair(node.integers("strides", {1, 1}), "stride", node);
    if (node.integers("dilations", {1, 1}) != Dims{1, 1}) {
      refuse("the node " + node.name + " pools with dilation");
    }
    const Dims pads = node.integers("pads", {0, 0, 0, 0});
    if (pads.size() != 4) refuse("the node " + node.name + " has pads of another rank");
    op.padBegin = {pads[0], pads[1]};
    op.padEnd = {pads[2], pads[3]};
    op.method = maximum                                ? algorithm::pooling_max
                : node.integer("count_include_pad", 0) ? algorithm::pooling_avg_include_padding
                                                       : algorithm::pooling_avg_exclude_padding;
    const bool ceil = node.integer("ceil_mode", 0) != 0;
    op.outputDims = {1, in[1], 0, 0};
    for (int axis = 0; axis < 2; ++axis) {
      const std::int64_t span =
          in[2 + axis] + op.padBegin[axis] + op.padEnd[axis] - op.kernel[axis];
      const std::int64_t out =
          (ceil ? (span + op.strides[axis] - 1) / op.strides[axis] : span / op.strides[axis]) + 1;
      if (span < 0 || out <= 0) refuse("the node " + node.name + " gives an empty output");
      // oneDNN rounds down: the window that ceil mode adds is given by more padding at the end.
      op.padEnd[axis] =
          (out - 1) * op.strides[axis] + op.kernel[axis] - in[2 + axis] - op.padBegin[axis];
      op.outputDims[2 + axis] = out;
    }
    if (ceil && op.method == algorithm::pooling_avg_include_padding) {
      refuse("the node " + node.name + " averages over padding in ceil mode");
    }
    add(std::move(op), node);
  }

  void lowerResize(const OnnxNode& node) {
    const Dims& in = shapeOf(node.inputs.at(0), node);
    if (in.size() != 4) refuse("the node " + node.name + " resizes another rank than 4");
    Dims out = in;
    const OnnxConstant* sizes = node.inputs.size() > 3 ? constant(node.inputs[3]) : nullptr;
    const std::string scalesName = node.op == "Upsample"    ? node.inputs.at(1)
                                   : node.inputs.size() > 2 ? node.inputs[2]
                                                            : std::string();
    const OnnxConstant* scales = scalesName.empty() ? nullptr : constant(scalesName);
    if (sizes && sizes->integers.size() == 4) {
      out = sizes->integers;
    } else if (scales && scales->isFloat && scales->floats().size() == 4) {
      for (int axis = 0; axis < 4; ++axis) {
        out[axis] = static_cast<std::int64_t>(std::floor(in[axis] * scales->floats()[axis]));
      }
    } else {
      refuse("the node " + node.name + " has no constant output size");
    }
    if (out[0] != in[0] || out[1] != in[1] || out[2] <= 0 || out[3] <= 0) {
      refuse("the node " + node.name + " resizes the batch or the channels");
    }
    const std::string mode = node.text("mode", "nearest");
    const std::string coordinates = node.text("coordinate_transformation_mode",
                                              node.op == "Upsample" ? "asymmetric" : "half_pixel");
    Op op;
    op.kind = Kind::resampling;
    op.inputs = {node.inputs[0]};
    op.output = node.outputs[0];
    op.outputDims = out;
    // oneDNN samples at half-pixel centres: the same points as ONNX's half_pixel for linear, and
    // the same pixels as asymmetric/floor nearest sampling when enlarging by whole factors.
    if (mode == "linear" && (coordinates == "half_pixel" ||
                             (coordinates == "pytorch_half_pixel" && out[2] > 1 && out[3] > 1))) {
      op.method = algorithm::resampling_linear;
    } else if (mode == "nearest" && coordinates == "asymmetric" &&
               node.text("nearest_mode", "round_prefer_floor") == "floor" && out[2] % in[2] == 0 &&
               out[3] % in[3] == 0) {
      op.method = algorithm::resampling_nearest;
    } else {
      refuse("the node " + node.name + " resizes in the mode " + mode + " / " + coordinates);
    }
    add(std::move(op), node);
  }

  void lowerConcat(const OnnxNode& node) {
    if (node.inputs.empty()) refuse("the node " + node.name + " joins nothing");
    Dims out = shapeOf(node.inputs[0], node);
    const std::int64_t axis = node.integer("axis", 1);
    if (out.size() != 4 || (axis != 1 && axis != -3)) {
      refuse("the node " + node.name + " joins along another axis than channels");
    }
    out[1] = 0;
    for (const std::string& input : node.inputs) {
      const Dims& dims = shapeOf(input, node);
      if (dims.size() != 4 || dims[2] != out[2] || dims[3] != out[3]) {
        refuse("the node " + node.name + " joins tensors of different sizes");
      }
      out[1] += dims[1];
    }
    Op op;
    op.kind = Kind::concat;
    op.inputs = node.inputs;
    op.output = node.outputs[0];
    op.outputDims = out;
    add(std::move(op), node);
  }
};

// Folds a scaling or shift per channel (or of all channels) that directly follows a convolution
// into its weights and bias; false when `next` is not one or something already follows the
// convolution.
bool foldIntoWeights(Op& conv, const Op& next) {
  if ((conv.kind != Kind::convolution && conv.kind != Kind::deconvolution) || !conv.post.empty()) {
    return false;
  }
  const std::size_t channels = conv.bias.size();
  std::vector<float> scale(channels, 1.0f), shift(channels, 0.0f);
  auto perChannel = [&](const std::vector<float>& values, std::size_t c) {
    return values.size() == 1 ? values[0] : values[c];
  };
  if (next.kind == Kind::eltwise && next.method == algorithm::eltwise_linear) {
    std::fill(scale.begin(), scale.end(), next.alpha);
    std::fill(shift.begin(), shift.end(), next.beta);
  } else if (next.kind == Kind::binary && next.inputs.size() == 1 &&
             (next.constant.size() == 1 || next.constant.size() == channels)) {
    for (std::size_t c = 0; c < channels; ++c) {
      const float value = perChannel(next.constant, c);
      switch (next.method) {
        case algorithm::binary_add:
          shift[c] = value;
          break;
        case algorithm::binary_sub:
          shift[c] = -value;
          break;
        case algorithm::binary_mul:
          scale[c] = value;
          break;
        case algorithm::binary_div:
          scale[c] = 1.0f / value;
          break;
        default:
          return false;
      }
    }
  } else {
    return false;
  }
  // Output channel o owns weights [o][...] of a convolution and [i][o][...] of a deconvolution.
  const std::size_t kernel = static_cast<std::size_t>(conv.kernel[0] * conv.kernel[1]);
  std::vector<float>& weights = conv.changedWeights();
  const std::size_t rows = weights.size() / (channels * kernel);
  for (std::size_t i = 0; i < weights.size(); ++i) {
    const std::size_t o =
        conv.kind == Kind::convolution ? i / (rows * kernel) : (i / kernel) % channels;
    weights[i] *= scale[o];
  }
  for (std::size_t o = 0; o < channels; ++o) conv.bias[o] = conv.bias[o] * scale[o] + shift[o];
  return true;
}

// Fuses into each convolution, deconvolution and binary operation the chain of operations that
// alone consume its result: activations, scalings, a second operand added or multiplied. The
// anchor then runs where the last of them stood. PReLU stays apart: oneDNN 2.6 runs a convolution
// with a fused PReLU on its slow reference code.
void fuse(std::vector<Op>& ops, const std::vector<std::string>& outputs) {
  std::map<std::string, int> uses;
  std::map<std::string, std::size_t> consumer;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    for (const std::string& input : ops[i].inputs) {
      ++uses[input];
      consumer[input] = i;
    }
  }
  for (const std::string& output : outputs) uses[output] += 2;
  std::map<std::string, Dims> shapes;
  for (const Op& op : ops) shapes[op.output] = op.outputDims;

  for (Op& anchor : ops) {
    if (anchor.absorbed || (anchor.kind != Kind::convolution &&
                            anchor.kind != Kind::deconvolution && anchor.kind != Kind::binary)) {
      continue;
    }
    for (;;) {
      const std::string& result = anchor.output;
      if (uses[result] != 1) break;
      Op& next = ops[consumer[result]];
      if (next.absorbed || next.outputDims != anchor.outputDims) break;
      if (foldIntoWeights(anchor, next)) {
        anchor.output = next.output;
        anchor.position = next.position;
        next.absorbed = true;
        continue;
      }
      // oneDNN 2.6's deconvolution runs fifty times slower with a binary post-op.
      if (anchor.kind == Kind::deconvolution && next.kind != Kind::eltwise) break;
      PostOp post;
      if (next.kind == Kind::eltwise && next.method == algorithm::eltwise_linear &&
          !anchor.post.empty() && anchor.post.back().type == PostOp::Type::eltwise &&
          anchor.post.back().method == algorithm::eltwise_linear) {
        // Two scalings in a row are one.
        PostOp& last = anchor.post.back();
        last.alpha *= next.alpha;
        last.beta = last.beta * next.alpha + next.beta;
        anchor.output = next.output;
        anchor.position = next.position;
        next.absorbed = true;
        continue;
      }
      if (next.kind == Kind::eltwise) {
        // oneDNN 2.6 computes two fused activations of one kind with different parameters
        // wrongly (the second uses the first's constants): a second scaling becomes a scalar
        // multiplication and addition, any other second activation runs on its own.
        const bool clash =
            std::any_of(anchor.post.begin(), anchor.post.end(), [&](const PostOp& earlier) {
              return earlier.type == PostOp::Type::eltwise && earlier.method == next.method &&
                     (earlier.alpha != next.alpha || earlier.beta != next.beta);
            });
        if (clash && next.method != algorithm::eltwise_linear) break;
        if (clash) {
          if (next.alpha != 1.0f) {
            anchor.post.push_back(
                {PostOp::Type::binaryConstant, algorithm::binary_mul, 0, 0, {}, {next.alpha}});
          }
          if (next.beta != 0.0f) {
            anchor.post.push_back(
                {PostOp::Type::binaryConstant, algorithm::binary_add, 0, 0, {}, {next.beta}});
          }
          anchor.output = next.output;
          anchor.position = next.position;
          next.absorbed = true;
          continue;
        }
        post.type = PostOp::Type::eltwise;
        post.method = next.method;
        post.alpha = next.alpha;
        post.beta = next.beta;
      } else if (next.kind == Kind::binary && next.inputs.size() == 1) {
        post.type = PostOp::Type::binaryConstant;
        post.method = next.method;
        post.values = next.constant;
      } else if (next.kind == Kind::binary) {
        const bool first = next.inputs[0] == result;
        const bool commutative =
            next.method == algorithm::binary_add || next.method == algorithm::binary_mul;
        if ((!first && !commutative) || next.inputs[0] == next.inputs[1]) break;
        post.type = PostOp::Type::binaryTensor;
        post.method = next.method;
        post.tensor = first ? next.inputs[1] : next.inputs[0];
      } else {
        break;
      }
      anchor.post.push_back(std::move(post));
      anchor.output = next.output;
      anchor.position = next.position;
      next.absorbed = true;
    }
  }
}

const dnnl::engine& cpuEngine() {
  static const dnnl::engine engine(dnnl::engine::kind::cpu, 0);
  return engine;
}

struct AlignedFree {
  void operator()(void* p) const { std::free(p); }
};

}  // namespace

bool bf16Available() { return dnnl::get_effective_cpu_isa() >= dnnl::cpu_isa::avx512_core_bf16; }

struct EngineNetwork::Impl {
  // A tensor inside the network: its layout and, once planned, its buffer.
  struct Value {
    memory::desc desc;
    Dims dims;
    int block = -1;  // index into blocks; -1 for the input and the outputs
    std::size_t lastStep = 0;
    memory handle;
  };
  struct Step {
    dnnl::primitive primitive;
    std::string what;
    std::vector<std::pair<int, int>> values;  // oneDNN argument, value index
    std::unordered_map<int, memory> args;     // weights, constants, scratchpad, and the values
    std::size_t scratchpad = 0;
    std::unordered_map<int, memory::desc> views;  // arguments seen in another shape
    bool takeOver = false;  // a copy whose target may take over its source's buffer instead
    bool skipped = false;   // it did
  };

  int threads;
  memory::data_type type;
  dnnl::stream stream;
  std::vector<Value> values;
  std::vector<Step> steps;
  std::map<std::string, int> valueOf;
  std::vector<std::tuple<int, memory::desc, int>> converted;  // value, layout, converted value
  std::vector<std::unique_ptr<float, AlignedFree>> blocks;
  std::unique_ptr<float, AlignedFree> scratchpad;
  std::string inputName;
  Dims inputShape;
  std::vector<std::string> outputNames;
  std::vector<Dims> outputShapes;
  std::vector<std::vector<float>> outputs;
  std::vector<int> outputValues;
  int inputValue = 0;

  Impl(int threads, memory::data_type type) : threads(threads), type(type), stream(cpuEngine()) {}

  static memory::dims dimsOf(const Dims& dims) { return memory::dims(dims.begin(), dims.end()); }

  int newValue(const memory::desc& desc, const Dims& dims) {
    values.push_back(Value{desc, dims, -1, 0, {}});
    return static_cast<int>(values.size()) - 1;
  }

  dnnl::primitive_attr attributes() const {
    dnnl::primitive_attr attr;
    attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
    return attr;
  }

  template <typename Primitive, typename PrimitiveDesc>
  Step stepOf(const PrimitiveDesc& pd, std::string what) {
    Step step;
    step.primitive = Primitive(pd);
    step.what = std::move(what) + " " + pd.impl_info_str();
    step.scratchpad = pd.scratchpad_desc().get_size();
    if (step.scratchpad)
      step.args[DNNL_ARG_SCRATCHPAD] = memory(pd.scratchpad_desc(), cpuEngine(), nullptr);
    return step;
  }

  // The value in the given layout, converting it once when it is in another.
  int inLayout(int value, const memory::desc& wanted) {
    if (values[value].desc == wanted) return value;
    for (const auto& [from, layout, to] : converted) {
      if (from == value && layout == wanted) return to;
    }
    const int to = newValue(wanted, values[value].dims);
    const dnnl::reorder::primitive_desc pd(cpuEngine(), values[value].desc, cpuEngine(), wanted,
                                           attributes());
    Step step = stepOf<dnnl::reorder>(pd, "reorder");
    step.values = {{DNNL_ARG_FROM, value}, {DNNL_ARG_TO, to}};
    steps.push_back(std::move(step));
    converted.emplace_back(value, wanted, to);
    return to;
  }

  // A plain value (the network's input) in the network's element type.
  int inType(int value) {
    const memory::desc& desc = values[value].desc;
    if (desc.data_type() == type) return value;
    memory::desc wanted(desc.dims(), type, plainStrides(desc.dims()));
    return inLayout(value, wanted);
  }

  static memory::dims plainStrides(const memory::dims& dims) {
    memory::dims strides(dims.size(), 1);
    for (int i = static_cast<int>(dims.size()) - 2; i >= 0; --i)
      strides[i] = strides[i + 1] * dims[i + 1];
    return strides;
  }

  int value(const std::string& name) const {
    const auto found = valueOf.find(name);
    if (found == valueOf.end()) refuse("the tensor " + name + " is used before it is computed");
    return found->second;
  }

  memory constantMemory(const std::vector<float>& data, const memory::dims& dims,
                        memory::format_tag tag) {
    memory m(memory::desc(dims, memory::data_type::f32, tag), cpuEngine());
    std::memcpy(m.get_data_handle(), data.data(), data.size() * sizeof(float));
    return m;
  }

  // The post-ops of an operation and the memory each needs at run time.
  dnnl::primitive_attr postOps(const Op& op, std::vector<std::pair<int, int>>& valueArgs,
                               std::unordered_map<int, memory>& constantArgs, int& summed) {
    dnnl::primitive_attr attr = attributes();
    dnnl::post_ops chain;
    summed = -1;
    for (std::size_t i = 0; i < op.post.size(); ++i) {
      const PostOp& post = op.post[i];
      const int index = DNNL_ARG_ATTR_MULTIPLE_POST_OP(static_cast<int>(i));
      switch (post.type) {
        case PostOp::Type::eltwise:
          chain.append_eltwise(1.0f, post.method, post.alpha, post.beta);
          break;
        case PostOp::Type::binaryConstant: {
          const memory::dim n = static_cast<memory::dim>(post.values.size());
          memory m = constantMemory(post.values, {1, n, 1, 1}, memory::format_tag::abcd);
          chain.append_binary(post.method, m.get_desc());
          constantArgs[index | DNNL_ARG_SRC_1] = m;
          break;
        }
        case PostOp::Type::binaryTensor: {
          int second = inType(value(post.tensor));
          // A convolution adds a whole tensor (a residual) best by writing onto it: the result
          // then goes where the residual already is.
          const bool convolution = op.kind == Kind::convolution || op.kind == Kind::deconvolution;
          if (convolution && post.method == algorithm::binary_add && summed < 0 &&
              values[second].dims == op.outputDims) {
            chain.append_sum(1.0f);
            summed = second;
            break;
          }
          // A per-channel operand is read as plain values.
          if (values[second].dims != op.outputDims) {
            second = inLayout(second, memory::desc(values[second].desc.dims(), type,
                                                   plainStrides(values[second].desc.dims())));
          }
          chain.append_binary(post.method, values[second].desc);
          valueArgs.emplace_back(index | DNNL_ARG_SRC_1, second);
          break;
        }
      }
    }
    attr.set_post_ops(chain);
    return attr;
  }

  memory weightsIn(const memory::desc& wanted, const Op& op) {
    const std::int64_t g = op.groups;
    memory::desc plain;
    if (op.kind == Kind::deconvolution) {
      plain = memory::desc({op.weightDims[1], op.weightDims[0], op.kernel[0], op.kernel[1]},
                           memory::data_type::f32, memory::format_tag::iohw);
    } else if (g == 1) {
      plain = memory::desc(dimsOf(op.weightDims), memory::data_type::f32, memory::format_tag::oihw);
    } else {
      plain = memory::desc({g, op.weightDims[0] / g, op.weightDims[1], op.kernel[0], op.kernel[1]},
                           memory::data_type::f32, memory::format_tag::goihw);
    }
    memory source(plain, cpuEngine(), const_cast<float*>(op.weights().data()));
    memory target(wanted, cpuEngine());
    dnnl::reorder(source, target).execute(stream, source, target);
    stream.wait();
    return target;
  }

  void build(const Op& op) {
    const memory::dims outDims = dimsOf(op.outputDims);
    const memory::desc anyOut(outDims, type, memory::format_tag::any);
    std::vector<std::pair<int, int>> valueArgs;
    std::unordered_map<int, memory> constantArgs;
    int summed = -1;
    const dnnl::primitive_attr attr = postOps(op, valueArgs, constantArgs, summed);
    if (op.kind == Kind::deconvolution && op.kernel == op.strides && op.groups == 1 &&
        op.padBegin == Dims{0, 0} && op.padEnd == Dims{0, 0} && op.dilations == Dims{0, 0} &&
        valueArgs.empty() && constantArgs.empty() && summed < 0) {
      return buildShuffled(op, attr);
    }
    Step step;
    memory::desc dst;
    switch (op.kind) {
      case Kind::convolution:
      case Kind::deconvolution: {
        const int source = value(op.inputs[0]);
        const memory::desc anySource(values[source].desc.dims(), type, memory::format_tag::any);
        const memory::desc bias({outDims[1]}, memory::data_type::f32, memory::format_tag::a);
        memory::desc weights;
        const std::int64_t g = op.groups;
        if (op.kind == Kind::deconvolution) {
          weights = memory::desc({op.weightDims[1], op.weightDims[0], op.kernel[0], op.kernel[1]},
                                 type, memory::format_tag::any);
        } else if (g == 1) {
          weights = memory::desc(dimsOf(op.weightDims), type, memory::format_tag::any);
        } else {
          weights =
              memory::desc({g, op.weightDims[0] / g, op.weightDims[1], op.kernel[0], op.kernel[1]},
                           type, memory::format_tag::any);
        }
        const memory::dims strides = dimsOf(op.strides), dilations = dimsOf(op.dilations),
                           padBegin = dimsOf(op.padBegin), padEnd = dimsOf(op.padEnd);
        int input;
        memory::desc weightsDesc;
        if (op.kind == Kind::convolution) {
          const dnnl::convolution_forward::primitive_desc pd(
              dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference,
                                              algorithm::convolution_direct, anySource, weights,
                                              bias, anyOut, strides, dilations, padBegin, padEnd),
              attr, cpuEngine());
          input = inLayout(source, pd.src_desc());
          step = stepOf<dnnl::convolution_forward>(pd, "convolution");
          dst = pd.dst_desc();
          weightsDesc = pd.weights_desc();
        } else {
          const dnnl::deconvolution_forward::primitive_desc pd(
              dnnl::deconvolution_forward::desc(dnnl::prop_kind::forward_inference,
                                                algorithm::deconvolution_direct, anySource, weights,
                                                bias, anyOut, strides, dilations, padBegin, padEnd),
              attr, cpuEngine());
          input = inLayout(source, pd.src_desc());
          step = stepOf<dnnl::deconvolution_forward>(pd, "deconvolution");
          dst = pd.dst_desc();
          weightsDesc = pd.weights_desc();
        }
        step.args[DNNL_ARG_WEIGHTS] = weightsIn(weightsDesc, op);
        step.args[DNNL_ARG_BIAS] = constantMemory(op.bias, {outDims[1]}, memory::format_tag::a);
        step.values.emplace_back(DNNL_ARG_SRC, input);
        break;
      }
      case Kind::pooling: {
        const int input = inType(value(op.inputs[0]));
        const dnnl::pooling_forward::primitive_desc pd(
            dnnl::pooling_forward::desc(dnnl::prop_kind::forward_inference, op.method,
                                        values[input].desc, anyOut, dimsOf(op.strides),
                                        dimsOf(op.kernel), dimsOf(op.padBegin), dimsOf(op.padEnd)),
            attr, cpuEngine());
        step = stepOf<dnnl::pooling_forward>(pd, "pooling");
        dst = pd.dst_desc();
        step.values.emplace_back(DNNL_ARG_SRC, input);
        break;
      }
      case Kind::resampling: {
        const int input = inType(value(op.inputs[0]));
        const dnnl::resampling_forward::primitive_desc pd(
            dnnl::resampling_forward::desc(dnnl::prop_kind::forward_inference, op.method,
                                           values[input].desc, anyOut),
            attr, cpuEngine());
        step = stepOf<dnnl::resampling_forward>(pd, "resampling");
        dst = pd.dst_desc();
        step.values.emplace_back(DNNL_ARG_SRC, input);
        break;
      }
      case Kind::concat: {
        std::vector<memory::desc> sources;
        std::vector<int> inputs;
        for (const std::string& name : op.inputs) {
          inputs.push_back(inType(value(name)));
          sources.push_back(values[inputs.back()].desc);
        }
        const dnnl::concat::primitive_desc pd(1, sources, cpuEngine(), attr);
        step = stepOf<dnnl::concat>(pd, "concat");
        dst = pd.dst_desc();
        for (std::size_t i = 0; i < inputs.size(); ++i) {
          step.values.emplace_back(DNNL_ARG_MULTIPLE_SRC + static_cast<int>(i), inputs[i]);
        }
        break;
      }
      case Kind::binary: {
        const int first = inType(value(op.inputs[0]));
        memory second;
        int secondValue = -1;
        if (op.inputs.size() > 1) {
          secondValue = inType(value(op.inputs[1]));
          if (values[secondValue].dims != op.outputDims) {
            secondValue =
                inLayout(secondValue, memory::desc(values[secondValue].desc.dims(), type,
                                                   plainStrides(values[secondValue].desc.dims())));
          }
        } else {
          second =
              constantMemory(op.constant, {1, static_cast<memory::dim>(op.constant.size()), 1, 1},
                             memory::format_tag::abcd);
        }
        const memory::desc secondDesc =
            secondValue >= 0 ? values[secondValue].desc : second.get_desc();
        const dnnl::binary::primitive_desc pd(
            dnnl::binary::desc(op.method, values[first].desc, secondDesc, anyOut), attr,
            cpuEngine());
        step = stepOf<dnnl::binary>(pd, "binary");
        dst = pd.dst_desc();
        step.values.emplace_back(DNNL_ARG_SRC_0, first);
        if (secondValue >= 0) {
          step.values.emplace_back(DNNL_ARG_SRC_1, secondValue);
        } else {
          step.args[DNNL_ARG_SRC_1] = second;
        }
        break;
      }
      case Kind::eltwise: {
        const int input = inType(value(op.inputs[0]));
        const dnnl::eltwise_forward::primitive_desc pd(
            dnnl::eltwise_forward::desc(dnnl::prop_kind::forward_inference, op.method,
                                        values[input].desc, op.alpha, op.beta),
            attr, cpuEngine());
        step = stepOf<dnnl::eltwise_forward>(pd, "eltwise");
        dst = pd.dst_desc();
        step.values.emplace_back(DNNL_ARG_SRC, input);
        break;
      }
      case Kind::prelu: {
        const int input = inType(value(op.inputs[0]));
        const memory slopes =
            constantMemory(op.slopes, {1, outDims[1], 1, 1}, memory::format_tag::acdb);
        const dnnl::prelu_forward::primitive_desc pd(
            dnnl::prelu_forward::desc(dnnl::prop_kind::forward_inference, values[input].desc,
                                      slopes.get_desc()),
            attr, cpuEngine());
        step = stepOf<dnnl::prelu_forward>(pd, "prelu");
        dst = pd.dst_desc();
        step.values.emplace_back(DNNL_ARG_SRC, input);
        step.args[DNNL_ARG_WEIGHTS] = slopes;
        break;
      }
    }
    for (auto& [arg, m] : constantArgs) step.args[arg] = m;
    for (const auto& arg : valueArgs) step.values.push_back(arg);
    const int output = newValue(dst, op.outputDims);
    if (summed >= 0) {
      // The residual is copied into the output first; planning drops the copy and lets the
      // output take over the residual's buffer when nothing reads the residual afterwards.
      const int residual = inLayout(summed, dst);
      const dnnl::reorder::primitive_desc pd(cpuEngine(), dst, cpuEngine(), dst, attributes());
      Step copy = stepOf<dnnl::reorder>(pd, "copy");
      copy.values = {{DNNL_ARG_FROM, residual}, {DNNL_ARG_TO, output}};
      copy.takeOver = true;
      steps.push_back(std::move(copy));
    }
    step.values.emplace_back(DNNL_ARG_DST, output);
    step.what += " -> " + op.output;
    steps.push_back(std::move(step));
    valueOf[op.output] = output;
  }

  // A transposed convolution whose kernel is its stride (each input pixel paints its own block of
  // output pixels) as a 1x1 convolution to one channel per output channel and kernel position,
  // then a reorder that moves each of those channels to its place in the block. oneDNN 2.6's own
  // deconvolution is ten to a hundred times slower on these shapes.
  void buildShuffled(const Op& op, const dnnl::primitive_attr& attr) {
    const int source = value(op.inputs[0]);
    const memory::dims in = values[source].desc.dims();
    const memory::dim kh = op.kernel[0], kw = op.kernel[1], height = in[2], width = in[3];
    const memory::dim inChannels = in[1], outChannels = op.outputDims[1];
    const memory::dim blocks = outChannels * kh * kw;
    const memory::dims middleDims{1, blocks, height, width};
    const memory::desc middle(middleDims, type, memory::format_tag::acdb);
    const dnnl::convolution_forward::primitive_desc pd(
        dnnl::convolution_forward::desc(
            dnnl::prop_kind::forward_inference, algorithm::convolution_direct,
            memory::desc(in, type, memory::format_tag::any),
            memory::desc({blocks, inChannels, 1, 1}, type, memory::format_tag::any),
            memory::desc({blocks}, memory::data_type::f32, memory::format_tag::a), middle, {1, 1},
            {0, 0}, {0, 0}, {0, 0}),
        attr, cpuEngine());
    const int input = inLayout(source, pd.src_desc());
    // Weights [in][out][ky][kx] become [(out, ky, kx)][in].
    std::vector<float> weights(static_cast<std::size_t>(blocks * inChannels));
    std::vector<float> bias(static_cast<std::size_t>(blocks));
    for (memory::dim i = 0; i < inChannels; ++i) {
      for (memory::dim q = 0; q < blocks; ++q) {
        weights[q * inChannels + i] = op.weights()[i * blocks + q];
      }
    }
    for (memory::dim q = 0; q < blocks; ++q) bias[q] = op.bias[q / (kh * kw)];
    const memory plainWeights =
        constantMemory(weights, {blocks, inChannels, 1, 1}, memory::format_tag::oihw);
    memory packed(pd.weights_desc(), cpuEngine());
    dnnl::reorder(plainWeights, packed).execute(stream, const_cast<memory&>(plainWeights), packed);
    stream.wait();
    Step conv = stepOf<dnnl::convolution_forward>(pd, "convolution");
    conv.args[DNNL_ARG_WEIGHTS] = packed;
    conv.args[DNNL_ARG_BIAS] = constantMemory(bias, {blocks}, memory::format_tag::a);
    conv.values = {{DNNL_ARG_SRC, input}};
    const int middleValue = newValue(middle, {1, blocks, height, width});
    conv.values.emplace_back(DNNL_ARG_DST, middleValue);
    conv.what += " (transposed)";
    steps.push_back(std::move(conv));

    // Both sides seen as [1, out, ky, kx, y, x]: channels-last, with the output's rows and
    // columns split into block and position in the block.
    const memory::dims view{1, outChannels, kh, kw, height, width};
    const memory::desc from(view, type,
                            {height * width * blocks, kh * kw, kw, 1, width * blocks, blocks});
    const memory::dim outWidth = width * kw;
    const memory::desc to(view, type,
                          {height * kh * outWidth * outChannels, 1, outWidth * outChannels,
                           outChannels, kh * outWidth * outChannels, kw * outChannels});
    const dnnl::reorder::primitive_desc shuffle(cpuEngine(), from, cpuEngine(), to, attributes());
    Step step = stepOf<dnnl::reorder>(shuffle, "reorder");
    const int output = newValue(memory::desc(dimsOf(op.outputDims), type, memory::format_tag::acdb),
                                op.outputDims);
    step.values = {{DNNL_ARG_FROM, middleValue}, {DNNL_ARG_TO, output}};
    step.views = {{DNNL_ARG_FROM, from}, {DNNL_ARG_TO, to}};
    step.what += " (blocks to pixels) -> " + op.output;
    steps.push_back(std::move(step));
    valueOf[op.output] = output;
  }

  // Gives every value a buffer, reusing those of values no longer needed.
  void plan() {
    for (std::size_t s = 0; s < steps.size(); ++s) {
      for (const auto& [arg, v] : steps[s].values) values[v].lastStep = s;
    }
    std::vector<std::size_t> sizes;
    std::vector<int> free;
    std::set<int> external(outputValues.begin(), outputValues.end());
    external.insert(inputValue);
    for (std::size_t s = 0; s < steps.size(); ++s) {
      if (steps[s].takeOver) {
        const int from = steps[s].values.at(0).second, to = steps[s].values.at(1).second;
        if (values[from].block >= 0 && values[from].lastStep == s && !external.count(to) &&
            values[to].block < 0 && values[from].desc == values[to].desc) {
          values[to].block = values[from].block;
          steps[s].skipped = true;
          continue;
        }
      }
      for (const auto& [arg, v] : steps[s].values) {
        if (arg != DNNL_ARG_DST && arg != DNNL_ARG_TO) continue;
        if (external.count(v) || values[v].block >= 0) continue;
        const std::size_t bytes = values[v].desc.get_size();
        auto best = free.end();
        for (auto it = free.begin(); it != free.end(); ++it) {
          if (sizes[*it] >= bytes && (best == free.end() || sizes[*it] < sizes[*best])) best = it;
        }
        if (best == free.end()) {  // grow the largest free buffer, or add one
          for (auto it = free.begin(); it != free.end(); ++it) {
            if (best == free.end() || sizes[*it] > sizes[*best]) best = it;
          }
        }
        if (best == free.end()) {
          sizes.push_back(bytes);
          values[v].block = static_cast<int>(sizes.size()) - 1;
        } else {
          values[v].block = *best;
          sizes[*best] = std::max(sizes[*best], bytes);
          free.erase(best);
        }
      }
      for (const auto& [arg, v] : steps[s].values) {
        if (values[v].block >= 0 && values[v].lastStep == s &&
            std::find(free.begin(), free.end(), values[v].block) == free.end()) {
          free.push_back(values[v].block);
        }
      }
    }
    for (const std::size_t bytes : sizes) {
      blocks.emplace_back(static_cast<float*>(std::aligned_alloc(64, (bytes + 63) / 64 * 64)));
    }
    std::size_t scratch = 0;
    for (const Step& step : steps) scratch = std::max(scratch, step.scratchpad);
    if (scratch)
      scratchpad.reset(static_cast<float*>(std::aligned_alloc(64, (scratch + 63) / 64 * 64)));
    for (std::size_t v = 0; v < values.size(); ++v) {
      void* data = values[v].block >= 0 ? blocks[values[v].block].get() : nullptr;
      values[v].handle = memory(values[v].desc, cpuEngine(), data);
    }
    for (std::size_t o = 0; o < outputValues.size(); ++o) {
      values[outputValues[o]].handle.set_data_handle(outputs[o].data());
    }
    for (Step& step : steps) {
      for (const auto& [arg, v] : step.values) {
        const auto view = step.views.find(arg);
        step.args[arg] = view == step.views.end() ? values[v].handle
                                                  : memory(view->second, cpuEngine(),
                                                           values[v].handle.get_data_handle());
      }
      if (step.scratchpad) step.args[DNNL_ARG_SCRATCHPAD].set_data_handle(scratchpad.get());
    }
  }
};

EngineNetwork::EngineNetwork(const OnnxGraph& graph, EnginePrecision precision, int threads) {
  if (precision == EnginePrecision::bf16 && !bf16Available()) {
    refuse("this processor has no bf16 instructions");
  }
  impl_ = std::make_unique<Impl>(std::max(1, threads), precision == EnginePrecision::bf16
                                                           ? memory::data_type::bf16
                                                           : memory::data_type::f32);
  Impl& net = *impl_;
  omp_set_num_threads(net.threads);
  Lowering lowering(graph);
  std::vector<std::string> resolvedOutputs;
  for (const std::string& output : graph.outputs)
    resolvedOutputs.push_back(lowering.resolve(output));
  std::vector<Op>& ops = lowering.ops;
  fuse(ops, resolvedOutputs);

  // Only what leads to an output runs.
  std::vector<Op*> order;
  for (Op& op : ops) {
    if (!op.absorbed) order.push_back(&op);
  }
  std::sort(order.begin(), order.end(),
            [](const Op* a, const Op* b) { return a->position < b->position; });
  std::set<std::string> needed(resolvedOutputs.begin(), resolvedOutputs.end());
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    if (!needed.count((*it)->output)) {
      *it = nullptr;
      continue;
    }
    for (const std::string& input : (*it)->inputs) needed.insert(input);
    for (const PostOp& post : (*it)->post) {
      if (post.type == PostOp::Type::binaryTensor) needed.insert(post.tensor);
    }
  }
  order.erase(std::remove(order.begin(), order.end(), nullptr), order.end());

  const auto& [inputName, inputDims] = graph.inputs.front();
  net.inputName = inputName;
  net.inputShape = inputDims;
  net.inputValue = net.newValue(
      memory::desc(Impl::dimsOf(inputDims), memory::data_type::f32, memory::format_tag::abcd),
      inputDims);
  net.valueOf[inputName] = net.inputValue;
  try {
    for (const Op* op : order) net.build(*op);
    for (std::size_t o = 0; o < graph.outputs.size(); ++o) {
      const std::string& name = graph.outputs[o];
      const int v = net.value(resolvedOutputs[o]);
      const Dims dims = net.values[v].dims;
      Dims permutation = lowering.permutationOf(name);
      if (permutation.empty()) {
        for (std::size_t axis = 0; axis < dims.size(); ++axis) permutation.push_back(axis);
      }
      // Output axis p is the value's axis permutation[p]; the value's layout then has, for each
      // of its axes, the stride of the output axis it becomes.
      Dims shape(dims.size());
      for (std::size_t p = 0; p < dims.size(); ++p) shape[p] = dims.at(permutation.at(p));
      const memory::dims outStrides = Impl::plainStrides(Impl::dimsOf(shape));
      memory::dims strides(dims.size());
      for (std::size_t p = 0; p < dims.size(); ++p) strides[permutation[p]] = outStrides[p];
      const memory::desc plain(Impl::dimsOf(dims), memory::data_type::f32, strides);
      int out = v;
      if (net.values[v].desc != plain ||
          std::count(net.outputValues.begin(), net.outputValues.end(), v)) {
        // Always a step of its own, so the output has a buffer of its own.
        out = net.newValue(plain, dims);
        const dnnl::reorder::primitive_desc pd(cpuEngine(), net.values[v].desc, cpuEngine(), plain,
                                               net.attributes());
        Impl::Step step = net.stepOf<dnnl::reorder>(pd, "reorder");
        step.values = {{DNNL_ARG_FROM, v}, {DNNL_ARG_TO, out}};
        net.steps.push_back(std::move(step));
      }
      net.outputNames.push_back(name);
      net.outputShapes.push_back(shape);
      net.outputs.emplace_back(static_cast<std::size_t>(product(shape)));
      net.outputValues.push_back(out);
    }
  } catch (const dnnl::error& e) {
    refuse(std::string("oneDNN refused a primitive: ") + e.what());
  }
  net.plan();
}

EngineNetwork::~EngineNetwork() = default;

const std::string& EngineNetwork::inputName() const { return impl_->inputName; }
const std::vector<std::int64_t>& EngineNetwork::inputShape() const { return impl_->inputShape; }
const std::vector<std::string>& EngineNetwork::outputNames() const { return impl_->outputNames; }
const std::vector<std::int64_t>& EngineNetwork::outputShape(std::size_t output) const {
  return impl_->outputShapes.at(output);
}
const float* EngineNetwork::output(std::size_t output) const {
  return impl_->outputs.at(output).data();
}

void EngineNetwork::run(const float* input) {
  Impl& net = *impl_;
  omp_set_num_threads(net.threads);
  net.values[net.inputValue].handle.set_data_handle(const_cast<float*>(input));
  for (Impl::Step& step : net.steps) {
    if (!step.skipped) step.primitive.execute(net.stream, step.args);
  }
  net.stream.wait();
}

std::string EngineNetwork::describe() const {
  std::ostringstream text;
  for (const Impl::Step& step : impl_->steps) {
    if (!step.skipped) text << step.what << "\n";
  }
  return text.str();
}

}  // namespace quillet::platform
