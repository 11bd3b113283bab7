#include "model/transition.hpp"

#include <string>

#include "core/errors.hpp"
#include "core/number_format.hpp"

namespace model {

namespace {

// A text as the reference language quotes it inside a tuple: single quotes unless it holds a single
// quote and no double quote.
std::string quoted(const std::string& text) {
  const bool use_double = text.find('\'') != std::string::npos && text.find('"') == std::string::npos;
  const char quote = use_double ? '"' : '\'';
  std::string out(1, quote);
  for (char c : text) {
    if (c == '\\' || c == quote) out += '\\';
    out += c;
  }
  out += quote;
  return out;
}

std::string numbers_text(const std::vector<double>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += core::format_number(values[i]);
  }
  return out + "]";
}

}  // namespace

TransitionParams TransitionParams::make_tuple(std::vector<ParamItem> items) {
  TransitionParams params;
  params.items_ = std::move(items);
  params.tuple_ = true;
  return params;
}

const ParamItem& TransitionParams::at(std::size_t i) const {
  if (i >= items_.size()) {
    throw core::IndexError("Transition parameter " + std::to_string(i) + " out of range for " + to_string());
  }
  return items_[i];
}

std::string param_item_text(const ParamItem& item) {
  if (const auto* text = std::get_if<std::string>(&item)) return *text;
  if (const auto* number = std::get_if<double>(&item)) return core::format_number(*number);
  return numbers_text(std::get<std::vector<double>>(item));
}

std::string TransitionParams::to_string() const {
  if (!tuple_) return param_item_text(items_.front());
  std::string out = "(";
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (i > 0) out += ", ";
    const auto* text = std::get_if<std::string>(&items_[i]);
    out += text ? quoted(*text) : param_item_text(items_[i]);
  }
  // A one-element tuple keeps its trailing comma, as the reference language prints it.
  if (items_.size() == 1) out += ",";
  return out + ")";
}

}  // namespace model
