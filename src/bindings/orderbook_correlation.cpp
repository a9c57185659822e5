// Binding of the price-volume-orderbook correlation.
#include "kernels/tradeflow/orderbook_correlation.hpp"

#include <string>
#include <vector>

#include "frame/registry.hpp"

namespace lumora::bindings {
using namespace frame;

namespace {

// A float sequence argument that reads a one-dimensional float64 array in place (it is only
// read, and only during the call); any other sequence is converted item by item into an owned
// copy. A day of ticks passed as arrays then costs no per-item conversion.
struct FloatSeqOrArray {
  static std::string py_type() { return "Sequence[float] | NDArray[np.float64]"; }
  struct Native {
    std::vector<double> owned;
    VectorView<const double> view;
  };
  static Native convert(PyObject* obj) {
    if (PyArray_Check(obj)) {
      auto* arr = reinterpret_cast<PyArrayObject*>(obj);
      if (PyArray_NDIM(arr) == 1) {
        Ref want(reinterpret_cast<PyObject*>(PyArray_DescrFromType(NPY_DOUBLE)));
        if (PyArray_EquivTypes(PyArray_DESCR(arr), reinterpret_cast<PyArray_Descr*>(want.get())))
          return Native{{}, F64Vec::convert(obj)};
      }
    }
    Native out{FloatSeq::convert(obj), {}};
    out.view = VectorView<const double>(out.owned);  // a moved vector keeps its buffer
    return out;
  }
};
using Seq = FloatSeqOrArray::Native;

}  // namespace

const Function price_volume_orderbook_correlation = define(
    "price_volume_orderbook_correlation", "", returns("tuple[list[list[float]], list[str]]"),
    [](const Seq& exchtime_trade, const Seq& price_trade, const Seq& volume_trade,
       const Seq& exchtime_ask, const Seq& price_ask, const Seq& volume_ask,
       const Seq& exchtime_bid, const Seq& price_bid, const Seq& volume_bid,
       const std::string& mode, std::uint32_t percentile_count) {
      std::vector<tradeflow::CorrelationRow> rows = without_gil([&] {
        return tradeflow::price_volume_orderbook_correlation(
            exchtime_trade.view, price_trade.view, volume_trade.view, exchtime_ask.view,
            price_ask.view, volume_ask.view, exchtime_bid.view, price_bid.view, volume_bid.view,
            mode, percentile_count);
      });
      std::vector<Ref> items;
      items.reserve(rows.size());
      for (const tradeflow::CorrelationRow& row : rows) items.push_back(as_list(row));
      return as_tuple(as_list(std::move(items)), as_list(tradeflow::kCorrelationLabels));
    },
    required<FloatSeqOrArray>("exchtime_trade"), required<FloatSeqOrArray>("price_trade"),
    required<FloatSeqOrArray>("volume_trade"), required<FloatSeqOrArray>("exchtime_ask"),
    required<FloatSeqOrArray>("price_ask"), required<FloatSeqOrArray>("volume_ask"),
    required<FloatSeqOrArray>("exchtime_bid"), required<FloatSeqOrArray>("price_bid"),
    required<FloatSeqOrArray>("volume_bid"), optional<Str>("mode", "full_day"),
    optional<Count>("percentile_count", 100));

}  // namespace lumora::bindings
