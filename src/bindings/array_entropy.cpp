// Bindings of the array entropy functions (value, integer and binned distributions).
#include "kernels/entropy/array_entropy.hpp"

#include "frame/registry.hpp"

namespace lumora::bindings {
using namespace frame;

namespace {

// A float for the whole matrix, or an array of one value per column / row when an axis is given.
template <class Whole, class PerAxis>
Ref whole_or_axis(std::optional<std::int32_t> axis, Whole whole, PerAxis per_axis) {
  // With no axis, the whole-matrix kernel runs without the interpreter lock and its double becomes
  // a Python float. Otherwise the axis is passed unchanged to the per-axis kernel. Which axis
  // values are accepted is decided by the kernel, not here.
  if (!axis) return to_python(without_gil(whole));
  return to_python(without_gil([&] { return per_axis(*axis); }));
}

// The return annotation shared by the three 2-D bindings, since each yields a float or an array
// depending on whether axis is given.
constexpr const char* kWholeOrAxis = "float | NDArray[np.float64]";

// Overloaded kernels, named by the form they are bound to.
constexpr double (*value_entropy_1d)(VectorView<const double>) = &entropy::value_entropy;
// Taking the address through a typed function pointer picks one overload of each kernel, so bind
// receives a single non-template function. The 2-D overloads are reached through the define
// lambdas below instead.
constexpr double (*integer_entropy_1d)(VectorView<const std::int64_t>) = &entropy::integer_entropy;
constexpr double (*binned_entropy_1d)(VectorView<const double>, std::uint32_t,
                                      const std::optional<std::string>&) = &entropy::binned_entropy;

}  // namespace

// The 1-D forms are bound directly, because the kernel's parameters map one-to-one onto the listed
// Python arguments.
const Function calculate_entropy_1d =
    bind<value_entropy_1d>("calculate_entropy_1d", "", required<F64Vec>("data"));

const Function calculate_entropy_2d = define(
    "calculate_entropy_2d", "", returns(kWholeOrAxis),
    [](MatrixView<const double> data, std::optional<std::int32_t> axis) {
      // Both lambdas capture data by reference and run inside whole_or_axis before it returns, so
      // the matrix view outlives them. At most one of the two is called.
      return whole_or_axis(
          axis, [&] { return entropy::value_entropy(data); },
          [&](std::int32_t a) { return entropy::value_entropy(data, a); });
    },
    required<F64Mat>("data"), optional<Opt<Int32>>("axis"));

const Function calculate_entropy_discrete_1d =
    bind<integer_entropy_1d>("calculate_entropy_discrete_1d", "", required<I64Vec>("data"));

// Same shape as calculate_entropy_2d, but over int64 matrices, so the integer kernels are reached.
const Function calculate_entropy_discrete_2d = define(
    "calculate_entropy_discrete_2d", "", returns(kWholeOrAxis),
    [](MatrixView<const std::int64_t> data, std::optional<std::int32_t> axis) {
      return whole_or_axis(
          axis, [&] { return entropy::integer_entropy(data); },
          [&](std::int32_t a) { return entropy::integer_entropy(data, a); });
    },
    required<I64Mat>("data"), optional<Opt<Int32>>("axis"));

// bin_method may be omitted, in which case the kernel receives an empty optional and chooses the
// binning itself.
const Function calculate_binned_entropy_1d =
    bind<binned_entropy_1d>("calculate_binned_entropy_1d", "", required<F64Vec>("data"),
                            required<Count>("n_bins"), optional<Opt<Str>>("bin_method"));

const Function calculate_binned_entropy_2d = define(
    "calculate_binned_entropy_2d", "", returns(kWholeOrAxis),
    [](MatrixView<const double> data, std::uint32_t n_bins, std::optional<std::string> method,
       std::optional<std::int32_t> axis) {
      // n_bins, method and axis reach the kernel in the same order as the Python arguments. method
      // is captured by reference, so the optional string is not copied into either lambda.
      return whole_or_axis(
          axis, [&] { return entropy::binned_entropy(data, n_bins, method); },
          [&](std::int32_t a) { return entropy::binned_entropy(data, n_bins, method, a); });
    },
    required<F64Mat>("data"), required<Count>("n_bins"), optional<Opt<Str>>("bin_method"),
    optional<Opt<Int32>>("axis"));

}  // namespace lumora::bindings
