/*
 * Stores a matrix in one vector and finds each element from its row and column, with no bounds
 * check.
 */
#pragma once
// A dense two-dimensional array of doubles, row-major and contiguous.
#include <cassert>
#include <cstddef>
#include <vector>

namespace core {

struct Array2D {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<double> data;

  Array2D() = default;
  Array2D(std::size_t r, std::size_t c, double fill = 0.0) : rows(r), cols(c), data(r * c, fill) {}

  // With cols = 3, element (1, 2) is data[5].
  double& operator()(std::size_t r, std::size_t c) { return data[r * cols + c]; }
  double operator()(std::size_t r, std::size_t c) const { return data[r * cols + c]; }
  double* row(std::size_t r) { return data.data() + r * cols; }
  const double* row(std::size_t r) const { return data.data() + r * cols; }
  std::size_t size() const { return data.size(); }

  // The shapes are compared too, since 2x3 and 3x2 arrays can hold equal data; a NaN element makes
  // arrays unequal.
  friend bool operator==(const Array2D& a, const Array2D& b) {
    return a.rows == b.rows && a.cols == b.cols && a.data == b.data;
  }
};

}  // namespace core
