#pragma once
// The plain binary framing of the messages and files the program writes for itself (worker
// results, checkpoints): fixed-width numbers in the machine's byte order, length-prefixed texts
// and number lists. Both ends are the same program. The reader checks every length against what
// is left, so damaged bytes raise a RuntimeError "<what>: <why>", never a crash.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/errors.hpp"

namespace forecast {

class ByteWriter {
 public:
  void u64(std::uint64_t v) { raw(&v, sizeof v); }
  void i64(std::int64_t v) { raw(&v, sizeof v); }
  void f64(double v) { raw(&v, sizeof v); }
  void text(const std::string& s) {
    u64(s.size());
    out_.append(s);
  }
  void doubles(const std::vector<double>& v) {
    u64(v.size());
    raw(v.data(), v.size() * sizeof(double));
  }
  std::string take() { return std::move(out_); }

 private:
  void raw(const void* p, std::size_t n) { out_.append(static_cast<const char*>(p), n); }
  std::string out_;
};

class ByteReader {
 public:
  // `what` names the bytes in every error ("Malformed calibration result from a worker").
  ByteReader(const std::string& bytes, std::string what) : data_(bytes), what_(std::move(what)) {}
  std::uint64_t u64() { return pod<std::uint64_t>(); }
  std::int64_t i64() { return pod<std::int64_t>(); }
  double f64() { return pod<double>(); }
  std::string text() {
    std::size_t n = length(1);
    std::string s = data_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  std::vector<double> doubles() {
    std::size_t n = length(sizeof(double));
    std::vector<double> v(n);
    if (n) std::memcpy(v.data(), data_.data() + pos_, n * sizeof(double));
    pos_ += n * sizeof(double);
    return v;
  }
  // A count of items of at least `item_size` bytes each, checked against what is left.
  std::size_t length(std::size_t item_size) {
    std::uint64_t n = u64();
    if (item_size > 0 && n > (data_.size() - pos_) / item_size) fail_here("a length runs past the end");
    return static_cast<std::size_t>(n);
  }
  void expect_end() const {
    if (pos_ != data_.size()) fail_here("trailing bytes");
  }
  [[noreturn]] void fail_here(const std::string& why) const { throw core::RuntimeError(what_ + ": " + why); }

 private:
  template <typename T>
  T pod() {
    if (data_.size() - pos_ < sizeof(T)) fail_here("unexpected end of data");
    T v;
    std::memcpy(&v, data_.data() + pos_, sizeof v);
    pos_ += sizeof v;
    return v;
  }
  const std::string& data_;
  std::string what_;
  std::size_t pos_ = 0;
};

}  // namespace forecast
