// An owned array buffer with a shape, allocated without initialisation: kernels that fill every
// element (often in parallel, so that each thread first touches its own part) return it, and the
// frame hands the buffer to NumPy without a copy.
#pragma once

#include <cstddef>
#include <memory>

namespace lumora {

template <class T>
class NativeArray {
 public:
  NativeArray() = default;

  // Storage for n values (one dimension), left uninitialised.
  static NativeArray vector(std::size_t n) { return NativeArray(n, 0, 1); }
  // Storage for rows x cols values in row-major order (two dimensions), left uninitialised.
  static NativeArray matrix(std::size_t rows, std::size_t cols) {
    return NativeArray(rows, cols, 2);
  }

  int ndim() const { return ndim_; }
  std::size_t rows() const { return rows_; }
  std::size_t cols() const { return ndim_ == 2 ? cols_ : 1; }
  std::size_t size() const { return rows_ * cols(); }
  T* data() { return data_.get(); }
  const T* data() const { return data_.get(); }
  std::unique_ptr<T[]> release() { return std::move(data_); }

 private:
  NativeArray(std::size_t rows, std::size_t cols, int ndim)
      : data_(new T[ndim == 2 ? rows * cols : rows]), rows_(rows), cols_(cols), ndim_(ndim) {}

  std::unique_ptr<T[]> data_;
  std::size_t rows_ = 0;
  std::size_t cols_ = 0;
  int ndim_ = 1;
};

}  // namespace lumora
