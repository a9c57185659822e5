// The two trivial functions that let a caller check that the module loads and binds arguments.
#include <string>

#include "frame/registry.hpp"

namespace lumora::bindings {
using namespace frame;

const Function sum_as_string = define(
    "sum_as_string", "Formats the sum of two numbers as string.",
    [](std::uint32_t a, std::uint32_t b) {
      // Computed in 64 bits so that sums of 2**32 or more are exact.
      return std::to_string(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
    },
    required<Count>("a"), required<Count>("b"));

const Function test_function = define("test_function", "简单测试函数，确保模块导出正常工作",
                                      [] { return std::string("Hello, lumora!!!"); });

}  // namespace lumora::bindings
