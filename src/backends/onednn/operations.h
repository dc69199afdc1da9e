// The network of an ONNX file as the operations oneDNN has, before any memory layout is chosen.
// Lowering (lowering.cpp) infers every tensor's shape, folds batch normalisation into the
// convolutions, finds hard-swish written out in arithmetic, and takes constants in as scalars or
// values per channel; it refuses, naming it, the first node it has no operation for. Fusion
// (fusion.cpp) then folds scalings into weights and chains activations and additions onto the
// operation whose result they alone consume. Internal to the oneDNN back end.
#pragma once

#include <cstdint>
#include <oneapi/dnnl/dnnl.hpp>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillet::platform {

struct OnnxGraph;

using Dims = std::vector<std::int64_t>;

[[noreturn]] inline void refuse(const std::string& why) { throw std::runtime_error(why); }

// depthToSpace: blocks of channels moved to blocks of pixels (ONNX's DepthToSpace, DCR order).
// padChannels: zero channels added before (padBegin[0] of them) and after (padEnd[0]) the input's
// (a narrower residual joining a wider one).
// The operations of tensors of tokens (a transformer's attention and mixing blocks), of any rank,
// kept plain (row-major) between them: matmul (the first input times a constant matrix, whose
// weights are then the op's, or times a second input; batch axes broadcast), softmax along `axis`,
// transpose (axes reordered by `permutation`), reshape (the same values under other dimensions),
// slice (the block of outputDims that starts at `offsets`) and reduction (a mean over the axes
// whose output dimension is 1).
// regroup: each pixel's channels laid out as rows of `rowValues` values, pixel after pixel (the
// Transpose to NHWC and Reshape to [1, rows, values] that end a detector's head); its output is
// [1, values, rows, 1] over the same bytes. A concat of such outputs joins them along axis 2.
enum class Kind {
  convolution,
  deconvolution,
  pooling,
  resampling,
  concat,
  binary,
  eltwise,
  prelu,
  regroup,
  depthToSpace,
  padChannels,
  matmul,
  softmax,
  transpose,
  reshape,
  slice,
  reduction
};

// An operation fused into a convolution or binary operation: it works on the result in place.
struct PostOp {
  enum class Type { eltwise, binaryTensor, binaryConstant } type;
  dnnl::algorithm method = dnnl::algorithm::undef;
  float alpha = 0, beta = 0;  // eltwise
  std::string tensor;         // binaryTensor: the second operand
  std::vector<float> values;  // binaryConstant: one value or one per channel
  Dims dims;                  // binaryConstant: its shape when not [1, values, 1, 1]
};

struct Op {
  Kind kind;
  std::string node;  // the ONNX node it comes from, for messages
  std::vector<std::string> inputs;
  std::string output;
  Dims outputDims;
  // Convolution and deconvolution: weights in ONNX order (OIHW; IOHW for a deconvolution), the
  // file's own until something changes them. Matmul by a constant: the matrix [K, N] (weightDims).
  std::span<const float> sharedWeights;
  std::vector<float> ownWeights;
  Dims weightDims;
  std::vector<float> bias;
  std::int64_t groups = 1;
  Dims strides{1, 1}, dilations{0, 0}, padBegin{0, 0}, padEnd{0, 0}, kernel{1, 1};
  dnnl::algorithm method = dnnl::algorithm::undef;  // pooling, resampling, binary, eltwise
  float alpha = 0, beta = 0;                        // eltwise
  std::vector<float> constant;  // binary with a constant second operand (1 or C values)
  Dims constantDims;            // its shape when not [1, C, 1, 1] (broadcast as ONNX does)
  std::vector<float> slopes;    // prelu, one per channel
  std::int64_t axis = 1;        // concat: the axis joined; softmax: the axis it normalises
  Dims permutation;             // transpose: output axis i is input axis permutation[i]
  Dims offsets;                 // slice: where the block starts on each axis
  std::int64_t block = 0;       // depthToSpace: the side of a block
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

// A graph's operations in its own (topological) order, and for each graph output the tensor it
// is (through Identity and Transpose nodes), the axis order a Transpose gave it (empty: none) and
// the shape the graph gives it when that has another rank than the tensor's four axes (empty:
// the tensor's own).
// The operations' weights may point into the graph's constants: it must outlive them.
struct LoweredGraph {
  std::vector<Op> ops;
  std::vector<std::string> outputs;
  std::vector<Dims> permutations;
  std::vector<Dims> shapes;
};

// Throws std::runtime_error naming the first node or shape it cannot lower.
LoweredGraph lower(const OnnxGraph& graph);

// Fuses the operations and returns those that lead to an output, in the order they run.
std::vector<const Op*> fusedOrder(LoweredGraph& graph);

}  // namespace quillet::platform
