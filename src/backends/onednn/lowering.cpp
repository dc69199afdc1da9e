#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "backends/onednn/onnx_graph.h"
#include "backends/onednn/operations.h"

namespace quillet::platform {

namespace {

using dnnl::algorithm;

// The ONNX graph turned into operations: shapes inferred, batch normalisation folded, the
// hard-swish pattern found, constants taken in as scalars or per-channel values.
class Lowering {
 public:
  // Works in three passes: it counts the readers of the tensors, lowers the nodes, then checks
  // that the outputs were computed. A node placed before the one that computes its input is
  // refused by shapeOf(), so the graph has to be sorted.
  explicit Lowering(const OnnxGraph& graph) : graph_(graph) {
    // Code after a check like this one uses what was just tested, so refuse() must not return.
    if (graph.inputs.empty()) refuse("the network has no input");
    for (const auto& [name, dims] : graph.inputs) {
      // The first axis must be 1 because the shapes worked out below are for one picture, and many
      // of them write that 1 literally.
      if (dims.size() != 4 || dims[0] != 1 ||
          std::any_of(dims.begin(), dims.end(), [](std::int64_t d) { return d <= 0; })) {
        refuse("the input " + name + " is not of a fixed shape 1xCxHxW");
      }
      shapes_[name] = dims;
    }
    for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
      for (const std::string& input : graph.nodes[i].inputs) {
        // Counts readings, not nodes: a Mul of x with itself adds two to x, so onlyConsumer()
        // gives nothing for x.
        ++uses_[input];
        consumer_[input] = i;
      }
    }
    // The extra use protects a tensor that leaves the network: an output that one node also reads
    // has two uses, so no pattern that needs a sole reader can make it disappear.
    for (const std::string& output : graph.outputs) ++uses_[output];
    for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
      if (!skipped_.count(i)) lower(i);
    }
    for (const std::string& output : graph.outputs) {
      // An output that is itself a constant is refused here too, since constants get no entry in
      // shapes_.
      if (!shapes_.count(resolve(output))) refuse("the output " + output + " is never computed");
    }
  }

  // In the order of lowering, so an operation's position is its index here until fusion moves it.
  // lower() takes the list away before it calls the lookups below, which works because they read
  // the maps alone.
  std::vector<Op> ops;

  // The tensor an Identity or Transpose output stands for.
  std::string resolve(const std::string& name) const {
    // Follows the chain to its end: with c an alias of b and b an alias of a, the result is a. A
    // name without an alias comes back unchanged.
    std::string current = name;
    for (auto found = alias_.find(current); found != alias_.end(); found = alias_.find(current)) {
      current = found->second;
    }
    return current;
  }

  // The shape the graph gives a tensor of rows (regroup), or nothing.
  Dims rowsOf(const std::string& output) const {
    // Resolving first lets an Identity behind a tensor of rows still find its shape.
    const auto found = rows_.find(resolve(output));
    return found == rows_.end() ? Dims{} : found->second;
  }

  // The axis order of a graph output when a Transpose led to it (empty: none).
  Dims permutationOf(const std::string& output) const {
    Dims permutation;
    // Goes through the aliases step by step, because resolve() would jump over the names that
    // carry an axis order. For an Identity of a Transpose, the first step finds no order and the
    // second finds the Transpose's.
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
  // Keyed by the names of graph inputs and of results of operations. An alias has no entry of its
  // own, so a lookup goes through resolve() first.
  std::map<std::string, Dims> shapes_;
  // How often a tensor is read, plus one for each time it is listed as a graph output.
  std::map<std::string, int> uses_;
  std::map<std::string, std::size_t>
      consumer_;  // a node reading the tensor (the only one when it has one use)
  // Nodes already covered by an operation made for an earlier node. They must stand later in the
  // graph than that node, or they would have been lowered before they were entered here.
  std::set<std::size_t> skipped_;
  // From the output of a node without an operation to the tensor it stands for, which may be an
  // alias in turn.
  std::map<std::string, std::string> alias_;
  // Keyed by the output name of the Transpose itself, not by the tensor it resolves to, which
  // keeps its NCHW order for its other readers.
  std::map<std::string, Dims> permutations_;
  // Zero padding of the height and width that the one convolution reading it takes in as its own
  // padding: the padded tensor's source and its pads (top, left, bottom, right).
  struct SpatialPad {
    std::string source;
    Dims pads;
  };
  // A padded tensor gets an entry here and none in shapes_, so shapeOf() refuses a reader that
  // does not know about the padding.
  std::map<std::string, SpatialPad> spatialPads_;
  // Tensors of rows made by regroup, with the shape [1, rows, values] the graph gives them.
  std::map<std::string, Dims> rows_;

  const OnnxConstant* constant(const std::string& name) const {
    const auto found = graph_.constants.find(name);
    return found == graph_.constants.end() ? nullptr : &found->second;
  }

  // The one consumer of a tensor and its index, when it has exactly one and is no graph output
  // (a graph output counts as a use).
  const OnnxNode* onlyConsumer(const std::string& tensor, std::size_t* index = nullptr) const {
    const auto uses = uses_.find(tensor);
    if (uses == uses_.end() || uses->second != 1) return nullptr;
    const auto consumer = consumer_.find(tensor);
    // An output that no node reads has a use count of one but no consumer, so the count alone does
    // not prove that there is a reader.
    if (consumer == consumer_.end()) return nullptr;
    if (index) *index = consumer->second;
    return &graph_.nodes[consumer->second];
  }

  // A dynamic tensor's shape; refuses a transposed tensor used inside the network.
  const Dims& shapeOf(const std::string& tensor, const OnnxNode& node) const {
    if (permutations_.count(tensor)) refuse("the node " + node.name + " reads a transposed tensor");
    const auto found = shapes_.find(resolve(tensor));
    if (found == shapes_.end()) {
      refuse("the node " + node.name + " (" + node.op + ") reads " + tensor +
             ", which is neither computed nor constant");
    }
    // The reference points into a std::map, where later insertions leave it valid, so callers may
    // go on using it after add() has recorded new shapes.
    return found->second;
  }

  // A float constant of one value.
  std::optional<float> scalar(const std::string& name) const {
    // Goes by the number of values, not the shape: a constant of shape [1] and one of shape [1, 1,
    // 1, 1] both count as a scalar.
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
    // Missing axes are added in front, as ONNX broadcasting does. [64, 1, 1] becomes [1, 64, 1, 1]
    // and fits 64 channels, while [64] becomes [1, 1, 1, 64], which would run along the width and
    // is turned down.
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

  // Every operation enters the list through here, which keeps names, positions and shapes in step.
  // The node's name goes along, so one node that becomes two operations gives both the same name.
  void add(Op op, const OnnxNode& node) {
    op.node = node.name;
    // Later stages match tensors by name and know nothing of aliases, so the inputs must carry the
    // names under which the tensors are computed.
    for (std::string& input : op.inputs) input = resolve(input);
    // Taken before the push, so it equals the index. Fusion hands an anchor the position of the
    // last operation it absorbs, and the final run order is sorted by it.
    op.position = ops.size();
    // Recording the shape is what makes the result readable for the nodes that follow.
    shapes_[op.output] = op.outputDims;
    ops.push_back(std::move(op));
  }

  void checkPadding(const OnnxNode& node) const {
    // The SAME modes derive the padding from the input size, which nothing here does. VALID means
    // no padding and agrees with the default of zero pads.
    const std::string pad = node.text("auto_pad", "NOTSET");
    if (pad != "NOTSET" && pad != "VALID") refuse("the node " + node.name + " pads " + pad);
  }

  void lower(std::size_t index) {
    const OnnxNode& node = graph_.nodes[index];
    const std::string& op = node.op;
    if (node.outputs.empty()) refuse("the node " + node.name + " has no output");
    if (op == "Conv" || op == "ConvTranspose") return lowerConvolution(index);
    if (op == "Pad" && readByConvolutionsAlone(node.outputs[0])) return lowerSharedPad(node);
    if (op == "Pad") return lowerPad(node);
    if (op == "Relu" || op == "Sigmoid" || op == "Tanh" || op == "HardSwish" || op == "LeakyRelu" ||
        op == "Clip" || op == "HardSigmoid" || op == "Sqrt") {
      return lowerActivation(node);
    }
    if (op == "Pow") return lowerPower(node);
    if (op == "MatMul") return lowerMatMul(node);
    if (op == "Softmax") return lowerSoftmax(node);
    if (op == "Slice") return lowerSlice(node);
    if (op == "ReduceMean") return lowerReduceMean(node);
    if (op == "Add" || op == "Sub" || op == "Mul" || op == "Div") return lowerArithmetic(index);
    if (op == "BatchNormalization") return lowerNormalisation(node);
    if (op == "PRelu") return lowerPrelu(node);
    if (op == "MaxPool" || op == "AveragePool" || op == "GlobalAveragePool" ||
        op == "GlobalMaxPool") {
      return lowerPooling(node);
    }
    if (op == "Resize" || op == "Upsample") return lowerResize(node);
    if (op == "DepthToSpace") return lowerDepthToSpace(node);
    if (op == "Gemm") return lowerGemm(node);
    if (op == "Concat" && rows_.count(resolve(node.inputs.at(0)))) return lowerRowConcat(node);
    if (op == "Concat") return lowerConcat(node);
    if (op == "Identity" || op == "Dropout") {
      if (!shapes_.count(resolve(node.inputs.at(0)))) shapeOf(node.inputs[0], node);
      alias_[node.outputs[0]] = node.inputs[0];
      return;
    }
    if (op == "Reshape" && permutations_.count(node.inputs.at(0)) &&
        (!isVector(node.inputs[0]) || joinedToRows(node))) {
      return lowerRegroup(node);
    }
    if (op == "Reshape" || op == "Flatten") {
      // A vector of values per channel (a head's final 1 x 1 map) laid out anew keeps its order
      // in every layout: the same tensor under the network's 4-axis shape.
      // Turning such a vector's axes (to NHWC) before changes nothing either.
      const std::string source = resolve(node.inputs.at(0));
      if (!isVector(source)) return lowerReshape(node);
      alias_[node.outputs[0]] = source;
      return;
    }
    if (op == "Transpose") {
      const Dims& in = shapeOf(node.inputs.at(0), node);
      Dims permutation = node.integers("perm", {});
      if (!node.has("perm")) {
        for (std::size_t axis = in.size(); axis-- > 0;) permutation.push_back(axis);
      }
      // A transpose that only leads to a graph output or to rows of a detector's head is kept as
      // a view (the output is written in that order, or the rows regrouped); any other is done.
      if (in.size() != 4 || !readAsRowsOrOutput(node.outputs[0], permutation, node.inputs[0])) {
        return lowerTranspose(node, permutation);
      }
      alias_[node.outputs[0]] = node.inputs[0];
      permutations_[node.outputs[0]] = permutation;
      return;
    }
    refuse("the node " + node.name + " (" + op + ") has no counterpart here");
  }

  void lowerConvolution(std::size_t index) {
    const OnnxNode& node = graph_.nodes[index];
    const bool transposed = node.op == "ConvTranspose";
    const auto padded = spatialPads_.find(node.inputs.at(0));
    const std::string source =
        padded != spatialPads_.end() ? padded->second.source : node.inputs.at(0);
    const Dims& in = shapeOf(source, node);
    const OnnxConstant* weights = node.inputs.size() > 1 ? constant(node.inputs[1]) : nullptr;
    if (!weights || !weights->isFloat || weights->dims.size() != 4 || in.size() != 4) {
      refuse("the node " + node.name + " is not a 2-D convolution with constant weights");
    }
    checkPadding(node);
    Op conv;
    conv.kind = transposed ? Kind::deconvolution : Kind::convolution;
    conv.inputs = {source};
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
    if (padded != spatialPads_.end()) {
      const Dims& extra = padded->second.pads;
      conv.padBegin = {conv.padBegin[0] + extra[0], conv.padBegin[1] + extra[1]};
      conv.padEnd = {conv.padEnd[0] + extra[2], conv.padEnd[1] + extra[3]};
    }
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

    if (!transposed && conv.groups == 1 && outChannels == 1 && inChannels > 1 &&
        inChannels <= SPLIT_ONE_CHANNEL && conv.kernel != Dims{1, 1}) {
      return addSplitIntoOneChannel(std::move(conv), node);
    }
    add(std::move(conv), node);
  }

  // A convolution of a few channels into one, as a depthwise convolution of each channel with
  // its own kernel and a 1 x 1 convolution that sums them: oneDNN's kernels vectorise over the
  // output channels and took 680 us for the pose landmark network's last step of its
  // segmentation (8 channels of 256 x 256 into one, 3 x 3), the two steps 200 and 100 (32
  // channels at 128 x 128: 890 and 570 + 300; so only up to SPLIT_ONE_CHANNEL). The sums are the
  // same but for their order.
  static constexpr std::int64_t SPLIT_ONE_CHANNEL = 16;
  void addSplitIntoOneChannel(Op conv, const OnnxNode& node) {
    const std::int64_t channels = conv.weightDims[1];
    Op each = conv;
    // One kernel per channel: the weights [1, C, kh, kw] are [C, 1, kh, kw] in the same order.
    each.weightDims = {channels, 1, conv.kernel[0], conv.kernel[1]};
    each.groups = channels;
    each.bias.assign(static_cast<std::size_t>(channels), 0.0f);
    each.output = conv.output + "#each";
    each.outputDims = {1, channels, conv.outputDims[2], conv.outputDims[3]};
    Op sum = std::move(conv);
    sum.inputs = {each.output};
    sum.sharedWeights = {};
    sum.ownWeights.assign(static_cast<std::size_t>(channels), 1.0f);
    sum.weightDims = {1, channels, 1, 1};
    sum.kernel = {1, 1};
    sum.strides = {1, 1};
    sum.dilations = {0, 0};
    sum.padBegin = {0, 0};
    sum.padEnd = {0, 0};
    add(std::move(each), node);
    add(std::move(sum), node);
  }

  // Batch normalisation as a scale and shift per channel, or nothing when its parameters are not
  // constants of that size.
  std::optional<std::pair<std::vector<float>, std::vector<float>>> normalisation(
      const OnnxNode& node, std::int64_t channels) const {
    // A node with more than one output also asks for training statistics, which are not computed
    // here.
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
      // The parameters are scale, bias, mean and variance, and scale * (x - mean) / sqrt(variance
      // + epsilon) + bias is rearranged to x * s + t. With scale 2, bias 1, mean 3, variance 4 and
      // a negligible epsilon, s is 1 and t is 1 - 3 * 1 = -2, so x = 5 gives 3 either way.
      scale[c] = parameters[0]->floats()[c] / std::sqrt(parameters[3]->floats()[c] + epsilon);
      shift[c] = parameters[1]->floats()[c] - parameters[2]->floats()[c] * scale[c];
    }
    return std::make_pair(std::move(scale), std::move(shift));
  }

  void lowerNormalisation(const OnnxNode& node) {
    const Dims& in = shapeOf(node.inputs.at(0), node);
    const auto folded = in.size() == 4 ? normalisation(node, in[1]) : std::nullopt;
    if (!folded) refuse("the node " + node.name + " has no constant parameters per channel");
    // The tensor between the two operations exists in no ONNX node, so it gets a name derived from
    // the node's output.
    const std::string middle = node.outputs[0] + "#scaled";
    Op scale;
    scale.kind = Kind::binary;
    scale.method = algorithm::binary_mul;
    scale.inputs = {node.inputs[0]};
    scale.constant = folded->first;
    scale.output = middle;
    scale.outputDims = in;
    // Scaling and shift are separate operations so that foldIntoWeights() can take them one after
    // the other into a convolution before them. Behind anything else they stay ordinary
    // operations. The shift was computed for values already scaled, so this order must hold.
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

  // Whether a tensor is read by more than one node, each a convolution taking it as its input,
  // and is no graph output.
  bool readByConvolutionsAlone(const std::string& tensor) const {
    int readers = 0;
    for (const OnnxNode& node : graph_.nodes) {
      for (std::size_t i = 0; i < node.inputs.size(); ++i) {
        if (node.inputs[i] != tensor) continue;
        // A ConvTranspose does not qualify: its pads crop the output instead of widening the
        // input, so zeros around its picture cannot become pads of its own.
        if (node.op != "Conv" || i != 0) return false;
        ++readers;
      }
    }
    const auto uses = uses_.find(tensor);
    // A tensor that is also a graph output has one more use than it has readers and fails the
    // comparison. A single reader is left to lowerPad().
    return readers > 1 && uses != uses_.end() && uses->second == readers;
  }

  // Zeros around the picture read by several convolutions (the heads of a detector): each takes
  // them as its own padding.
  void lowerSharedPad(const OnnxNode& node) {
    const Dims& in = shapeOf(node.inputs.at(0), node);
    const OnnxConstant* c = node.inputs.size() > 1 ? constant(node.inputs[1]) : nullptr;
    // Newer opsets give the pads as a constant integer input, older ones as an attribute. If
    // neither is there the list is empty and fails the size test below.
    const Dims pads = c && !c->isFloat ? c->integers : node.integers("pads", {});
    // The padding value: the input constant_value, or before opset 11 the attribute value.
    const bool zero =
        node.real("value", 0.0f) == 0.0f && (node.inputs.size() < 3 || node.inputs[2].empty() ||
                                             scalar(node.inputs[2]).value_or(1.0f) == 0.0f);
    // Pads for chosen axes only (opset 18) are in another order.
    const bool allAxes = node.inputs.size() < 4 || node.inputs[3].empty();
    // Eight pads are the starts of the axes N, C, H, W followed by their ends, so indexes 0, 1, 4
    // and 5 belong to batch and channels. [0, 0, 1, 1, 0, 0, 1, 1] puts one pixel on each side of
    // the picture.
    const bool spatialOnly = pads.size() == 8 && pads[0] == 0 && pads[1] == 0 && pads[4] == 0 &&
                             pads[5] == 0 &&
                             std::all_of(pads.begin(), pads.end(), [](auto p) { return p >= 0; });
    // A padding value that is given but is not a float constant yields no scalar; value_or(1) then
    // makes it count as other than zero, and the node is refused.
    if (node.text("mode", "constant") != "constant" || !zero || !allAxes || in.size() != 4 ||
        !spatialOnly) {
      refuse("the node " + node.name + " pads other than with zeros around the picture");
    }
    // Only the source's name and the four pads are noted. lowerConvolution() applies them once for
    // each reader, which is why several can share one Pad.
    spatialPads_[node.outputs[0]] = {node.inputs[0], {pads[2], pads[3], pads[6], pads[7]}};
  }

  // Channel padding with zeros (a narrower residual joining a wider one).
  void lowerPad(const OnnxNode& node) {
    const Dims& in = shapeOf(node.inputs.at(0), node);
    Dims pads = node.integers("pads", {});
    if (node.inputs.size() > 1) {
      const OnnxConstant* c = constant(node.inputs[1]);
      if (!c || c->isFloat) refuse("the node " + node.name + " has no constant pads");
      pads = c->integers;
    }
    // The padding value: the input constant_value, or before opset 11 the attribute value.
    const bool zero =
        node.real("value", 0.0f) == 0.0f && (node.inputs.size() < 3 || node.inputs[2].empty() ||
                                             scalar(node.inputs[2]).value_or(1.0f) == 0.0f);
    if (node.text("mode", "constant") != "constant" || !zero || in.size() != 4 ||
        pads.size() != 8) {
      refuse("the node " + node.name + " pads other than with zeros on 4 axes");
    }
    // Pads given for chosen axes only (opset 18) are not in the order read below.
    if (node.inputs.size() > 3 && !node.inputs[3].empty()) {
      // With an axes input the eight numbers need not follow N, C, H, W, and reading them by fixed
      // index would pad the wrong sides.
      refuse("the node " + node.name + " pads chosen axes");
    }
    for (std::int64_t pad : pads) {
      if (pad < 0) refuse("the node " + node.name + " crops");
    }
    if (pads[0] != 0 || pads[4] != 0) refuse("the node " + node.name + " pads the batch");
    const bool spatial = pads[2] != 0 || pads[3] != 0 || pads[6] != 0 || pads[7] != 0;
    if (spatial) {
      // Zeros around the picture before a convolution are that convolution's own padding.
      const OnnxNode* next = onlyConsumer(node.outputs[0]);
      // The padding vanishes as a tensor, so a sole reader has to take all of it over. Zeros added
      // to the channels at the same time cannot be expressed as a convolution's pads and are
      // refused.
      if (pads[1] != 0 || pads[5] != 0 || !next || next->op != "Conv" || next->inputs.empty() ||
          next->inputs[0] != node.outputs[0]) {
        refuse("the node " + node.name + " pads other axes than channels");
      }
      spatialPads_[node.outputs[0]] = {node.inputs[0], {pads[2], pads[3], pads[6], pads[7]}};
      return;
    }
    // With 64 channels in and pads of 0 before and 64 after, the result has 128 channels.
    const std::int64_t before = pads[1], out = in[1] + pads[1] + pads[5];
    if (before < 0 || pads[5] < 0) refuse("the node " + node.name + " crops");
    Op pad;
    pad.kind = Kind::padChannels;
    pad.inputs = {node.inputs[0]};
    // For this kind the first entry of each pair counts channels, not rows of the picture.
    pad.padBegin = {before, 0};
    pad.padEnd = {pads[5], 0};
    pad.output = node.outputs[0];
    pad.outputDims = {1, out, in[2], in[3]};
    add(std::move(pad), node);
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
    } else if (node.op == "Sqrt") {
      op.method = algorithm::eltwise_sqrt;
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
    // Rows stay rows: the activation keeps its input's layout (a detector's scores through a
    // sigmoid after its heads are joined).
    if (const auto rows = rows_.find(resolve(node.inputs[0])); rows != rows_.end()) {
      rows_[node.outputs[0]] = rows->second;
    }
    add(std::move(op), node);
  }

  // x * clip(x + 3, 0, 6) / 6 written out with Add, Clip, Mul and Div (in either order of the last
  // two): the name of its result, and the indexes of the nodes it spans, or nothing.
  std::optional<std::pair<std::string, std::vector<std::size_t>>> hardSwish(
      const OnnxNode& add, const std::string& x) const {
    std::size_t clipIndex = 0, thirdIndex = 0, lastIndex = 0;
    // Each step from the Add goes through a tensor with one reader. The tensors in between are not
    // computed once the pattern is replaced, so nothing else may need them.
    const OnnxNode* clip = onlyConsumer(add.outputs[0], &clipIndex);
    if (!clip || clip->op != "Clip") return std::nullopt;
    float low = clip->real("min", std::numeric_limits<float>::lowest());
    float high = clip->real("max", std::numeric_limits<float>::max());
    // A bound that is not a constant becomes -1, which matches neither 0 nor 6, so the comparison
    // below rejects the pattern.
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
      // An operand that is no scalar constant gives an empty optional, which is unequal to 6. The
      // order is fixed for a division, since 6 / x is something else, but free for the
      // multiplication below.
      if (n.op == "Div") return n.inputs[0] == tensor && scalar(n.inputs[1]) == 6.0f;
      if (n.op != "Mul") return false;
      const std::string& other = n.inputs[0] == tensor ? n.inputs[1] : n.inputs[0];
      const auto value = scalar(other);
      // One sixth has no exact float and may be stored rounded, hence the tolerance.
      return value && std::abs(*value - 1.0f / 6.0f) < 1e-6f;
    };
    auto timesX = [&](const OnnxNode& n, const std::string& tensor) {
      return n.op == "Mul" && n.inputs.size() == 2 &&
             ((n.inputs[0] == x && n.inputs[1] == tensor) ||
              (n.inputs[1] == x && n.inputs[0] == tensor));
    };
    const OnnxNode* last = nullptr;
    // The two steps can come either way round, (x * clip) / 6 or x * (clip / 6), and the second
    // has to be the counterpart of the first.
    if (timesX(*third, clip->outputs[0])) {
      last = onlyConsumer(third->outputs[0], &lastIndex);
      if (!last || !sixth(*last, third->outputs[0])) return std::nullopt;
    } else if (sixth(*third, clip->outputs[0])) {
      last = onlyConsumer(third->outputs[0], &lastIndex);
      if (!last || !timesX(*last, third->outputs[0])) return std::nullopt;
    } else {
      return std::nullopt;
    }
    // The name is that of the last node's output, so the nodes reading the written-out pattern
    // find the fused result without an alias.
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
    if (dims.size() != 4) return lowerBroadcast(node);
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
      if (!values) return lowerBroadcast(node);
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
    lowerBroadcast(node);
  }

  // ONNX's broadcasting of two shapes (aligned on their last axes), or nothing when they do not
  // broadcast.
  static std::optional<Dims> broadcast(Dims a, Dims b) {
    while (a.size() < b.size()) a.insert(a.begin(), 1);
    while (b.size() < a.size()) b.insert(b.begin(), 1);
    for (std::size_t axis = 0; axis < a.size(); ++axis) {
      if (a[axis] != b[axis] && a[axis] != 1 && b[axis] != 1) return std::nullopt;
      a[axis] = std::max(a[axis], b[axis]);
    }
    return a;
  }

  // Add, Sub, Mul or Div of any rank where one operand has the result's shape and the other
  // broadcasts to it: a constant of that rank or fewer axes, or a tensor of the same rank.
  void lowerBroadcast(const OnnxNode& node) {
    const std::string& a = node.inputs[0];
    const std::string& b = node.inputs[1];
    const OnnxConstant* ca = constant(a);
    const OnnxConstant* cb = constant(b);
    const bool commutative = node.op == "Add" || node.op == "Mul";
    Op op;
    op.kind = Kind::binary;
    op.method = node.op == "Add"   ? algorithm::binary_add
                : node.op == "Sub" ? algorithm::binary_sub
                : node.op == "Mul" ? algorithm::binary_mul
                                   : algorithm::binary_div;
    op.output = node.outputs[0];
    if (ca || cb) {
      const OnnxConstant* c = ca ? ca : cb;
      const std::string& x = ca ? b : a;
      const Dims& dims = shapeOf(x, node);
      if (!c->isFloat) refuse("the node " + node.name + " has a constant that is not float");
      if (ca && !commutative) refuse("the node " + node.name + " has its constant first");
      if (broadcast(dims, c->dims) != dims || c->dims.size() > dims.size()) {
        refuse("the node " + node.name + " broadcasts its tensor to a larger shape");
      }
      op.inputs = {x};
      op.outputDims = dims;
      if (c->floats().size() == 1) {  // alpha x + beta
        const float value = c->floats().front();
        op.kind = Kind::eltwise;
        op.method = algorithm::eltwise_linear;
        op.alpha = node.op == "Mul" ? value : node.op == "Div" ? 1.0f / value : 1.0f;
        op.beta = node.op == "Add" ? value : node.op == "Sub" ? -value : 0.0f;
        return add(std::move(op), node);
      }
      op.constant.assign(c->floats().begin(), c->floats().end());
      op.constantDims = c->dims;
      while (op.constantDims.size() < dims.size())
        op.constantDims.insert(op.constantDims.begin(), 1);
      return add(std::move(op), node);
    }
    const Dims& first = shapeOf(a, node);
    const Dims& second = shapeOf(b, node);
    const auto out = broadcast(first, second);
    if (!out || first.size() != second.size()) {
      refuse("the node " + node.name + " broadcasts in a way not handled here");
    }
    op.outputDims = *out;
    if (first == *out) {
      op.inputs = {a, b};
    } else if (commutative && second == *out) {
      op.inputs = {b, a};
    } else {
      refuse("the node " + node.name + " broadcasts both its operands");
    }
    add(std::move(op), node);
  }

  // x to a constant power: squared, a square root, or any other exponent.
  void lowerPower(const OnnxNode& node) {
    const Dims& in = shapeOf(node.inputs.at(0), node);
    const auto exponent = node.inputs.size() == 2 ? scalar(node.inputs[1]) : std::nullopt;
    if (!exponent) refuse("the node " + node.name + " has no constant exponent");
    Op op;
    op.kind = Kind::eltwise;
    op.inputs = {node.inputs[0]};
    op.output = node.outputs[0];
    op.outputDims = in;
    if (*exponent == 2.0f) {
      op.method = algorithm::eltwise_square;
    } else if (*exponent == 0.5f) {
      op.method = algorithm::eltwise_sqrt;
    } else {
      op.method = algorithm::eltwise_pow;  // alpha x^beta
      op.alpha = 1.0f;
      op.beta = *exponent;
    }
    add(std::move(op), node);
  }

  // The product of a tensor of rank 2 or more and a constant matrix or another tensor, ONNX's
  // (numpy's) MatMul: the last two axes multiplied, the others broadcast.
  void lowerMatMul(const OnnxNode& node) {
    if (node.inputs.size() != 2) refuse("the node " + node.name + " does not have two inputs");
    if (constant(node.inputs[0])) refuse("the node " + node.name + " has its constant first");
    const Dims& left = shapeOf(node.inputs[0], node);
    Op op;
    op.kind = Kind::matmul;
    op.inputs = {node.inputs[0]};
    Dims right;
    if (const OnnxConstant* c = constant(node.inputs[1])) {
      if (!c->isFloat || c->dims.size() != 2) {
        refuse("the node " + node.name + " multiplies by a constant that is not a matrix");
      }
      op.sharedWeights = c->floats();
      right = c->dims;
    } else {
      right = shapeOf(node.inputs[1], node);
      op.inputs.push_back(node.inputs[1]);
    }
    if (left.size() < 2 || right.size() < 2 || left.back() != right[right.size() - 2]) {
      refuse("the node " + node.name + " multiplies matrices that do not fit");
    }
    const auto batch =
        broadcast(Dims(left.begin(), left.end() - 2), Dims(right.begin(), right.end() - 2));
    if (!batch) refuse("the node " + node.name + " broadcasts in a way not handled here");
    op.weightDims = {right[right.size() - 2], right.back()};  // K, N
    op.outputDims = *batch;
    op.outputDims.push_back(left[left.size() - 2]);
    op.outputDims.push_back(right.back());
    op.output = node.outputs[0];
    add(std::move(op), node);
  }

  // Softmax along one axis. Before opset 13 it normalises over all axes from `axis` on, as one:
  // the tensor seen as a matrix.
  void lowerSoftmax(const OnnxNode& node) {
    const Dims in = shapeOf(node.inputs.at(0), node);
    const auto rank = static_cast<std::int64_t>(in.size());
    const bool flattened = graph_.opset < 13;
    std::int64_t axis = node.integer("axis", flattened ? 1 : -1);
    if (axis < 0) axis += rank;
    if (axis < 0 || axis >= rank)
      refuse("the node " + node.name + " has no axis " + std::to_string(axis));
    Op op;
    op.kind = Kind::softmax;
    op.inputs = {node.inputs[0]};
    op.output = node.outputs[0];
    op.outputDims = in;
    op.axis = axis;
    if (!flattened || axis == rank - 1) return add(std::move(op), node);
    const auto product = [&](std::int64_t from, std::int64_t to) {
      std::int64_t total = 1;
      for (std::int64_t i = from; i < to; ++i) total *= in[i];
      return total;
    };
    Op rows;
    rows.kind = Kind::reshape;
    rows.inputs = {node.inputs[0]};
    rows.output = node.outputs[0] + "#rows";
    rows.outputDims = {product(0, axis), product(axis, rank)};
    add(std::move(rows), node);
    op.inputs = {node.outputs[0] + "#rows"};
    op.output = node.outputs[0] + "#normalised";
    op.outputDims = {product(0, axis), product(axis, rank)};
    op.axis = 1;
    add(std::move(op), node);
    Op back;
    back.kind = Kind::reshape;
    back.inputs = {node.outputs[0] + "#normalised"};
    back.output = node.outputs[0];
    back.outputDims = in;
    add(std::move(back), node);
  }

  // Whether each reader of a transposed 4-D tensor takes it as a view: a Reshape of a vector or
  // into rows of a detector's head (regroup). A graph output is a view too.
  bool readAsRowsOrOutput(const std::string& tensor, const Dims& permutation,
                          const std::string& source) const {
    for (const OnnxNode& reader : graph_.nodes) {
      for (std::size_t i = 0; i < reader.inputs.size(); ++i) {
        if (reader.inputs[i] != tensor) continue;
        if (i != 0 || (reader.op != "Reshape" && reader.op != "Flatten")) return false;
        if (isVector(source)) continue;
        const OnnxConstant* target =
            reader.inputs.size() > 1 ? constant(reader.inputs[1]) : nullptr;
        if (reader.op != "Reshape" || permutation != Dims{0, 2, 3, 1} || !target ||
            target->isFloat || target->integers.size() != 3) {
          return false;
        }
      }
    }
    return true;
  }

  void lowerTranspose(const OnnxNode& node, const Dims& permutation) {
    const Dims& in = shapeOf(node.inputs.at(0), node);
    Dims sorted = permutation;
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t axis = 0; axis < sorted.size(); ++axis) {
      if (sorted.size() != in.size() || sorted[axis] != static_cast<std::int64_t>(axis)) {
        refuse("the node " + node.name + " has an order of axes that is not a permutation");
      }
    }
    Op op;
    op.kind = Kind::transpose;
    op.inputs = {node.inputs[0]};
    op.output = node.outputs[0];
    op.permutation = permutation;
    for (const std::int64_t axis : permutation) op.outputDims.push_back(in[axis]);
    add(std::move(op), node);
  }

  // The same values under other dimensions: a Reshape to a constant shape (0 keeps an input's
  // dimension, -1 takes what is left), or a Flatten to a matrix.
  void lowerReshape(const OnnxNode& node) {
    const Dims& in = shapeOf(node.inputs.at(0), node);
    std::int64_t count = 1;
    for (const std::int64_t dim : in) count *= dim;
    Dims out;
    if (node.op == "Flatten") {
      std::int64_t axis = node.integer("axis", 1);
      if (axis < 0) axis += static_cast<std::int64_t>(in.size());
      if (axis < 0 || axis > static_cast<std::int64_t>(in.size())) {
        refuse("the node " + node.name + " has no axis " + std::to_string(axis));
      }
      std::int64_t rows = 1;
      for (std::int64_t i = 0; i < axis; ++i) rows *= in[i];
      out = {rows, count / rows};
    } else {
      const OnnxConstant* target = node.inputs.size() > 1 ? constant(node.inputs[1]) : nullptr;
      if (!target || target->isFloat) {
        refuse("the node " + node.name + " reshapes to a shape that is not constant");
      }
      out = target->integers;
      std::int64_t known = 1;
      int free = -1;
      for (std::size_t axis = 0; axis < out.size(); ++axis) {
        if (out[axis] == 0 && node.integer("allowzero", 0) == 0 && axis < in.size()) {
          out[axis] = in[axis];
        }
        if (out[axis] == -1 && free < 0) {
          free = static_cast<int>(axis);
        } else if (out[axis] <= 0) {
          refuse("the node " + node.name + " reshapes to an empty or unclear shape");
        } else {
          known *= out[axis];
        }
      }
      if (free >= 0 && known > 0 && count % known == 0) out[free] = count / known;
    }
    std::int64_t total = 1;
    for (const std::int64_t dim : out) total *= dim;
    if (total != count || out.empty()) {
      refuse("the node " + node.name + " reshapes to another number of values");
    }
    Op op;
    op.kind = Kind::reshape;
    op.inputs = {node.inputs[0]};
    op.output = node.outputs[0];
    op.outputDims = out;
    add(std::move(op), node);
  }

  // A block of a tensor: a range of each axis sliced, in steps of one (before opset 10 the ranges
  // are attributes, since then constant inputs).
  void lowerSlice(const OnnxNode& node) {
    const Dims& in = shapeOf(node.inputs.at(0), node);
    const auto rank = static_cast<std::int64_t>(in.size());
    auto integersAt = [&](std::size_t input, const char* attribute, Dims fallback) {
      if (node.has(attribute)) return node.integers(attribute, {});
      if (node.inputs.size() <= input || node.inputs[input].empty()) return fallback;
      const OnnxConstant* c = constant(node.inputs[input]);
      if (!c || c->isFloat) refuse("the node " + node.name + " slices where no constant says");
      return c->integers;
    };
    const Dims starts = integersAt(1, "starts", {});
    const Dims ends = integersAt(2, "ends", {});
    Dims all(in.size());
    for (std::size_t axis = 0; axis < all.size(); ++axis)
      all[axis] = static_cast<std::int64_t>(axis);
    const Dims axes = integersAt(3, "axes", all);
    const Dims steps = integersAt(4, "steps", Dims(starts.size(), 1));
    if (starts.size() != ends.size() || starts.size() != axes.size() ||
        starts.size() != steps.size()) {
      refuse("the node " + node.name + " slices with ranges of different lengths");
    }
    Op op;
    op.kind = Kind::slice;
    op.inputs = {node.inputs[0]};
    op.output = node.outputs[0];
    op.outputDims = in;
    op.offsets.assign(in.size(), 0);
    for (std::size_t k = 0; k < axes.size(); ++k) {
      const std::int64_t axis = axes[k] < 0 ? axes[k] + rank : axes[k];
      if (axis < 0 || axis >= rank || steps[k] != 1) {
        refuse("the node " + node.name + " slices another axis or in steps");
      }
      const std::int64_t size = in[axis];
      const auto place = [size](std::int64_t at) {
        return std::clamp(at < 0 ? at + size : at, std::int64_t{0}, size);
      };
      const std::int64_t from = place(starts[k]), to = place(ends[k]);
      if (to <= from) refuse("the node " + node.name + " slices nothing");
      op.offsets[axis] = from;
      op.outputDims[axis] = to - from;
    }
    add(std::move(op), node);
  }

  // A mean over chosen axes (all of them when none are named), kept as axes of one value or
  // dropped.
  void lowerReduceMean(const OnnxNode& node) {
    const Dims& in = shapeOf(node.inputs.at(0), node);
    const auto rank = static_cast<std::int64_t>(in.size());
    Dims axes = node.integers("axes", {});
    if (!node.has("axes") && node.inputs.size() > 1 && !node.inputs[1].empty()) {
      const OnnxConstant* c = constant(node.inputs[1]);
      if (!c || c->isFloat) refuse("the node " + node.name + " reduces axes no constant names");
      axes = c->integers;
    }
    if (axes.empty()) {
      if (node.integer("noop_with_empty_axes", 0) != 0) {
        refuse("the node " + node.name + " reduces nothing");
      }
      for (std::int64_t axis = 0; axis < rank; ++axis) axes.push_back(axis);
    }
    Op op;
    op.kind = Kind::reduction;
    op.method = algorithm::reduction_mean;
    op.inputs = {node.inputs[0]};
    op.outputDims = in;
    for (std::int64_t axis : axes) {
      if (axis < 0) axis += rank;
      if (axis < 0 || axis >= rank)
        refuse("the node " + node.name + " has no axis " + std::to_string(axis));
      op.outputDims[axis] = 1;
    }
    const bool kept = node.integer("keepdims", 1) != 0;
    op.output = kept ? node.outputs[0] : node.outputs[0] + "#kept";
    const Dims reduced = op.outputDims;
    add(std::move(op), node);
    if (kept) return;
    Op dropped;
    dropped.kind = Kind::reshape;
    dropped.inputs = {node.outputs[0] + "#kept"};
    dropped.output = node.outputs[0];
    for (std::int64_t axis = 0; axis < rank; ++axis) {
      if (std::find_if(axes.begin(), axes.end(), [&](std::int64_t a) {
            return (a < 0 ? a + rank : a) == axis;
          }) == axes.end()) {
        dropped.outputDims.push_back(reduced[axis]);
      }
    }
    if (dropped.outputDims.empty()) dropped.outputDims = {1};
    add(std::move(dropped), node);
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
    // One slope for all channels is written out once per channel, so the operation holds the same
    // number of slopes as channels in both cases.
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
      // The window is the whole picture, so there is one position and a 1 x 1 result. There is no
      // padding, so whether an average counts it makes no difference.
      op.kernel = {in[2], in[3]};
      op.strides = {in[2], in[3]};
      op.method = maximum ? algorithm::pooling_max : algorithm::pooling_avg_include_padding;
      op.outputDims = {1, in[1], 1, 1};
      return add(std::move(op), node);
    }
    checkPadding(node);
    // A node without kernel_shape yields an empty list, which pair() refuses.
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
      // How far the window can travel over the padded picture: 112 pixels without pads and a
      // kernel of 3 leave 109.
      const std::int64_t span =
          in[2 + axis] + op.padBegin[axis] + op.padEnd[axis] - op.kernel[axis];
      // Adding stride - 1 before the division rounds it up. With 109 and stride 2, rounding down
      // gives 54 + 1 = 55 windows and ceil mode 55 + 1 = 56. The end pad then becomes 55 * 2 + 3 -
      // 112 = 1, the pixel the extra window lacks.
      const std::int64_t out =
          (ceil ? (span + op.strides[axis] - 1) / op.strides[axis] : span / op.strides[axis]) + 1;
      // A negative span needs its own test: C++ rounds -1 / 2 to 0, so a window larger than the
      // padded picture could still seem to give one output.
      if (span < 0 || out <= 0) refuse("the node " + node.name + " gives an empty output");
      // oneDNN rounds down: the window that ceil mode adds is given by more padding at the end.
      op.padEnd[axis] =
          (out - 1) * op.strides[axis] + op.kernel[axis] - in[2 + axis] - op.padBegin[axis];
      op.outputDims[2 + axis] = out;
    }
    // The padding added at the end for the extra window would count in the average just like the
    // padding the graph asks for, and the divisor would change.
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
    // Upsample reads its scales right after the picture, Resize has the region of interest in
    // between.
    const std::size_t scalesInput = node.op == "Upsample" ? 1 : 2;
    const OnnxConstant* scales =
        node.inputs.size() > scalesInput && !node.inputs[scalesInput].empty()
            ? constant(node.inputs[scalesInput])
            : nullptr;
    // Sizes given as a constant win over scales and are used as they are.
    if (sizes && sizes->integers.size() == 4) {
      out = sizes->integers;
    } else if (scales && scales->isFloat && scales->floats().size() == 4) {
      for (int axis = 0; axis < 4; ++axis) {
        // ONNX maps output to input coordinates by the scale as given, oneDNN by output over
        // input size: the same points only when the scale gives a whole size.
        const float size = static_cast<float>(in[axis]) * scales->floats()[axis];
        // Written as a negation so that a NaN is refused as well, and the upper limit keeps the
        // conversion to an integer in range. 20 pixels by 2 give 40 and pass, 13 by 1.5 give 19.5
        // and do not.
        if (!(size >= 0 && size <= 1 << 30) || size != std::floor(size)) {
          refuse("the node " + node.name + " resizes by a scale that gives no whole size");
        }
        out[axis] = static_cast<std::int64_t>(size);
      }
    } else {
      refuse("the node " + node.name + " has no constant output size");
    }
    // Opset 18's antialiasing filter, scales of chosen axes and sizes that keep the aspect ratio
    // are computed by nothing here.
    if (node.integer("antialias", 0) != 0 || node.has("axes") ||
        node.text("keep_aspect_ratio_policy", "stretch") != "stretch") {
      refuse("the node " + node.name + " resizes with antialias, axes or keep_aspect_ratio_policy");
    }
    if (out[0] != in[0] || out[1] != in[1] || out[2] <= 0 || out[3] <= 0) {
      refuse("the node " + node.name + " resizes the batch or the channels");
    }
    const std::string mode = node.text("mode", "nearest");
    // Upsample has no such attribute: it maps an output pixel by dividing its index by the scale,
    // which Resize calls asymmetric.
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
      // pytorch_half_pixel differs from half_pixel only for an axis of one output pixel, which is
      // why the condition asks for more than one on both.
      op.method = algorithm::resampling_linear;
    } else if (mode == "nearest" && coordinates == "asymmetric" &&
               node.text("nearest_mode", "round_prefer_floor") == "floor" && out[2] % in[2] == 0 &&
               out[3] % in[3] == 0) {
      // Enlarging by 2, output pixel 3 comes from floor(3 / 2) = 1 in ONNX, and in oneDNN from 3.5
      // / 2 - 0.5 = 1.25, whose nearest pixel is 1 too.
      op.method = algorithm::resampling_nearest;
    } else {
      refuse("the node " + node.name + " resizes in the mode " + mode + " / " + coordinates);
    }
    add(std::move(op), node);
  }

  // Channels moved into blocks of pixels: of each block of block x block output pixels, pixel
  // (i, j) of channel c comes from channel (i * block + j) * C' + c, C' being the output's
  // channels (the DCR order, ONNX's default).
  void lowerDepthToSpace(const OnnxNode& node) {
    const Dims& in = shapeOf(node.inputs.at(0), node);
    const std::int64_t block = node.integer("blocksize", 0);
    // A missing blocksize reads as 0 and is caught before the remainder is taken, which would
    // otherwise divide by zero.
    if (in.size() != 4 || block < 1 || in[1] % (block * block) != 0 ||
        node.text("mode", "DCR") != "DCR") {
      refuse("the node " + node.name + " moves channels in a way not handled here");
    }
    Op op;
    op.kind = Kind::depthToSpace;
    op.inputs = {node.inputs[0]};
    op.output = node.outputs[0];
    // With a block of 2, [1, 12, 10, 10] becomes [1, 3, 20, 20]: a quarter of the channels and
    // four times the pixels.
    op.outputDims = {1, in[1] / (block * block), in[2] * block, in[3] * block};
    op.block = block;
    add(std::move(op), node);
  }

  // A fully connected layer on a vector (a head after global pooling and a flatten): the same
  // sums as a 1 x 1 convolution whose weights are the matrix's rows, one output channel a row.
  void lowerGemm(const OnnxNode& node) {
    if (!isVector(node.inputs.at(0)) || node.integer("transA", 0) != 0) {
      refuse("the node " + node.name + " multiplies more than a vector");
    }
    const std::int64_t inputs = shapeOf(node.inputs[0], node)[1];
    const OnnxConstant* matrix = node.inputs.size() > 1 ? constant(node.inputs[1]) : nullptr;
    const bool transposed = node.integer("transB", 0) != 0;
    if (!matrix || !matrix->isFloat || matrix->dims.size() != 2 ||
        matrix->dims[transposed ? 1 : 0] != inputs) {
      refuse("the node " + node.name + " has no constant matrix that fits its input");
    }
    // The matrix is [outputs, inputs] with transB and [inputs, outputs] without it.
    const std::int64_t outputs = matrix->dims[transposed ? 0 : 1];
    const float alpha = node.real("alpha", 1.0f);
    const float beta = node.real("beta", 1.0f);
    Op conv;
    // As a convolution it goes through the same fusion as the others, so a scaling or an
    // activation behind it can be taken in.
    conv.kind = Kind::convolution;
    conv.inputs = {node.inputs[0]};
    conv.weightDims = {outputs, inputs, 1, 1};
    const auto values = matrix->floats();
    // The values are scaled by alpha and may change order, so the operation holds its own copy
    // instead of the constant's floats.
    std::vector<float>& weights = conv.ownWeights;
    weights.resize(values.size());
    for (std::int64_t o = 0; o < outputs; ++o) {
      for (std::int64_t i = 0; i < inputs; ++i) {
        // Weights are stored output by output. With 3 inputs, 2 outputs and no transB, weight 3
        // (output 1, input 0) is value 0 * 2 + 1 = 1 of the matrix.
        weights[o * inputs + i] = alpha * values[transposed ? o * inputs + i : i * outputs + o];
      }
    }
    conv.bias.assign(static_cast<std::size_t>(outputs), 0.0f);
    if (node.inputs.size() > 2 && !node.inputs[2].empty()) {
      const OnnxConstant* bias = constant(node.inputs[2]);
      // A bias that is not a float constant counts as 0 values and is refused by the test below. A
      // single value is repeated for every output, and beta scales the bias alone.
      const std::size_t count = bias && bias->isFloat ? bias->floats().size() : 0;
      if (count != 1 && count != conv.bias.size()) {
        refuse("the node " + node.name + " has no constant bias of one value or one per output");
      }
      for (std::size_t o = 0; o < conv.bias.size(); ++o) {
        conv.bias[o] = beta * bias->floats()[count == 1 ? 0 : o];
      }
    }
    conv.output = node.outputs[0];
    conv.outputDims = {1, outputs, 1, 1};
    add(std::move(conv), node);
  }

  // Whether a node's output is joined to other tensors by a Concat: the rows of a detector's
  // last head, a 1 x 1 map, follow those of its larger maps, so they are rows like theirs.
  bool joinedToRows(const OnnxNode& node) const {
    return std::any_of(graph_.nodes.begin(), graph_.nodes.end(), [&](const OnnxNode& reader) {
      return reader.op == "Concat" && std::find(reader.inputs.begin(), reader.inputs.end(),
                                                node.outputs.at(0)) != reader.inputs.end();
    });
  }

  // Whether a tensor is a vector of values per channel (of 1 x 1 pixels).
  bool isVector(const std::string& tensor) const {
    // A tensor without a known shape gives false, not a refusal, so the caller words the message.
    const auto found = shapes_.find(resolve(tensor));
    return found != shapes_.end() && found->second.size() == 4 && found->second[0] == 1 &&
           found->second[2] == 1 && found->second[3] == 1;
  }

  // A detector head's output, turned to NHWC and reshaped to [1, rows, values] with rows of whole
  // pixels (the anchors of a cell, values each): each pixel's channels in a row-major run.
  void lowerRegroup(const OnnxNode& node) {
    const std::string& turned = node.inputs.at(0);
    const std::string source = resolve(turned);
    const auto shape = shapes_.find(source);
    const OnnxConstant* target = node.inputs.size() > 1 ? constant(node.inputs[1]) : nullptr;
    // The caller has checked that the input is a Transpose output, so at() finds its order. Only
    // NHWC will do: it puts a pixel's channels next to each other, which the rows rely on.
    if (permutations_.at(turned) != Dims{0, 2, 3, 1} || shape == shapes_.end() ||
        shape->second.size() != 4 || !target || target->isFloat || target->integers.size() != 3 ||
        (target->integers[0] != 1 && target->integers[0] != -1)) {
      refuse("the node " + node.name + " reshapes a transposed tensor other than into rows");
    }
    const Dims& in = shape->second;
    const std::int64_t rows = target->integers[1], values = target->integers[2];
    // A head of [1, 18, 20, 20] with 6 values a row has 18 / 6 = 3 rows a pixel and 3 * 400 = 1200
    // rows. The count must be written out in the target: a -1 there is refused.
    if (rows <= 0 || values <= 0 || in[1] % values != 0 || rows * values != in[1] * in[2] * in[3]) {
      refuse("the node " + node.name + " splits a pixel's channels across rows");
    }
    Op op;
    op.kind = Kind::regroup;
    // Reads the tensor from before the Transpose, as this operation does the reordering itself.
    op.inputs = {source};
    op.output = node.outputs[0];
    // The values take the place of the channels and the rows that of the height, which keeps four
    // axes inside the network. rows_ remembers the three axes the graph expects.
    op.outputDims = {1, values, rows, 1};
    rows_[node.outputs[0]] = {1, rows, values};
    add(std::move(op), node);
  }

  // Tensors of rows of the same width joined one after another.
  void lowerRowConcat(const OnnxNode& node) {
    const std::int64_t axis = node.integer("axis", 1);
    // Counted in the graph's shape [1, rows, values], where 1 and -2 both mean the rows.
    if (axis != 1 && axis != -2) refuse("the node " + node.name + " joins rows along their width");
    Dims joined{1, 0, 0};
    for (const std::string& input : node.inputs) {
      const auto found = rows_.find(resolve(input));
      // A width of 0 means that no input has been seen yet, so the first one sets the width the
      // others must match.
      if (found == rows_.end() || (joined[2] != 0 && found->second[2] != joined[2])) {
        refuse("the node " + node.name + " joins rows of different widths or other tensors");
      }
      joined[1] += found->second[1];
      joined[2] = found->second[2];
    }
    Op op;
    op.kind = Kind::concat;
    // Inside the network the rows are on the third axis. Heads of 1200, 300 and 75 rows with 6
    // values each join to [1, 6, 1575, 1].
    op.axis = 2;
    op.inputs = node.inputs;
    op.output = node.outputs[0];
    op.outputDims = {1, joined[2], joined[1], 1};
    // Entered as rows again, so the result can be joined once more or leave the network with the
    // graph's shape.
    rows_[node.outputs[0]] = joined;
    add(std::move(op), node);
  }

  void lowerConcat(const OnnxNode& node) {
    if (node.inputs.empty()) refuse("the node " + node.name + " joins nothing");
    Dims out = shapeOf(node.inputs[0], node);
    const std::int64_t axis = node.integer("axis", 1);
    // Channels are axis 1, or -3 counted from the end of four axes.
    if (out.size() != 4 || (axis != 1 && axis != -3)) {
      refuse("the node " + node.name + " joins along another axis than channels");
    }
    // Starts from zero because the loop visits the first input again and adds its channels with
    // the others.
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

}  // namespace

// Gives the operations together with three lists that run in step, one entry per graph output: the
// tensor's name, its axis order and its shape as rows.
LoweredGraph lower(const OnnxGraph& graph) {
  Lowering lowering(graph);
  LoweredGraph result;
  result.ops = std::move(lowering.ops);
  for (const std::string& output : graph.outputs) {
    // The resolved name is the one an operation writes. Fusion compares these names with the
    // results to keep the outputs and to drop what leads to none of them, so an alias here would
    // match nothing.
    result.outputs.push_back(lowering.resolve(output));
    const Dims rows = lowering.rowsOf(output);
    // Rows are [1, values, rows, 1] inside: [1, rows, 1, values] in the graph's order.
    result.permutations.push_back(rows.empty() ? lowering.permutationOf(output) : Dims{0, 2, 3, 1});
    // Empty for an output that is not made of rows.
    result.shapes.push_back(rows);
  }
  return result;
}

}  // namespace quillet::platform
