// Read-only strided views over caller memory. Kernels take these instead of NumPy arrays so that
// they never depend on Python headers; strides are in bytes and may be negative.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lumora {

template <class T>
class VectorView {
 public:
  VectorView() = default;
  VectorView(T* data, std::ptrdiff_t size, std::ptrdiff_t stride_bytes = sizeof(T))
      : data_(reinterpret_cast<Byte*>(data)), size_(size), stride_(stride_bytes) {}
  // A view over a whole vector (contiguous).
  explicit VectorView(const std::vector<std::remove_const_t<T>>& v)
    requires std::is_const_v<T>
      : VectorView(v.data(), static_cast<std::ptrdiff_t>(v.size())) {}

  std::ptrdiff_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::ptrdiff_t stride_bytes() const { return stride_; }
  bool contiguous() const {
    return stride_ == static_cast<std::ptrdiff_t>(sizeof(T)) || size_ <= 1;
  }
  // Pointer to element 0; only meaningful as an array when contiguous().
  T* data() const { return reinterpret_cast<T*>(data_); }

  T& operator[](std::ptrdiff_t i) const { return *reinterpret_cast<T*>(data_ + i * stride_); }

  std::vector<std::remove_const_t<T>> to_vector() const {
    std::vector<std::remove_const_t<T>> out(static_cast<std::size_t>(size_));
    for (std::ptrdiff_t i = 0; i < size_; ++i) out[static_cast<std::size_t>(i)] = (*this)[i];
    return out;
  }

 private:
  using Byte = std::conditional_t<std::is_const_v<T>, const char, char>;
  Byte* data_ = nullptr;
  std::ptrdiff_t size_ = 0;
  std::ptrdiff_t stride_ = sizeof(T);
};

template <class T>
class MatrixView {
 public:
  MatrixView() = default;
  MatrixView(T* data, std::ptrdiff_t rows, std::ptrdiff_t cols, std::ptrdiff_t row_stride_bytes,
             std::ptrdiff_t col_stride_bytes)
      : data_(reinterpret_cast<Byte*>(data)),
        rows_(rows),
        cols_(cols),
        row_stride_(row_stride_bytes),
        col_stride_(col_stride_bytes) {}
  // Row-major contiguous matrix.
  MatrixView(T* data, std::ptrdiff_t rows, std::ptrdiff_t cols)
      : MatrixView(data, rows, cols, cols * static_cast<std::ptrdiff_t>(sizeof(T)), sizeof(T)) {}

  std::ptrdiff_t rows() const { return rows_; }
  std::ptrdiff_t cols() const { return cols_; }
  std::ptrdiff_t row_stride_bytes() const { return row_stride_; }
  std::ptrdiff_t col_stride_bytes() const { return col_stride_; }
  bool row_major_contiguous() const {
    return (col_stride_ == static_cast<std::ptrdiff_t>(sizeof(T)) || cols_ <= 1) &&
           (row_stride_ == cols_ * static_cast<std::ptrdiff_t>(sizeof(T)) || rows_ <= 1);
  }
  T* data() const { return reinterpret_cast<T*>(data_); }

  T& operator()(std::ptrdiff_t r, std::ptrdiff_t c) const {
    return *reinterpret_cast<T*>(data_ + r * row_stride_ + c * col_stride_);
  }
  VectorView<T> row(std::ptrdiff_t r) const {
    return VectorView<T>(reinterpret_cast<T*>(data_ + r * row_stride_), cols_, col_stride_);
  }
  VectorView<T> col(std::ptrdiff_t c) const {
    return VectorView<T>(reinterpret_cast<T*>(data_ + c * col_stride_), rows_, row_stride_);
  }

 private:
  using Byte = std::conditional_t<std::is_const_v<T>, const char, char>;
  Byte* data_ = nullptr;
  std::ptrdiff_t rows_ = 0;
  std::ptrdiff_t cols_ = 0;
  std::ptrdiff_t row_stride_ = 0;
  std::ptrdiff_t col_stride_ = 0;
};

// A dense row-major float64 matrix owned by native code (the frame turns it into a 2-D array).
struct OwnedMatrix {
  std::ptrdiff_t rows = 0;
  std::ptrdiff_t cols = 0;
  std::vector<double> data;  // rows * cols values, row-major

  OwnedMatrix() = default;
  OwnedMatrix(std::ptrdiff_t r, std::ptrdiff_t c, double fill = 0.0)
      : rows(r), cols(c), data(static_cast<std::size_t>(r * c), fill) {}
  double& operator()(std::ptrdiff_t r, std::ptrdiff_t c) {
    return data[static_cast<std::size_t>(r * cols + c)];
  }
  double operator()(std::ptrdiff_t r, std::ptrdiff_t c) const {
    return data[static_cast<std::size_t>(r * cols + c)];
  }
};

}  // namespace lumora
