#pragma once

#include <compare>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

// Checks of the library's own invariants, active in every build. A failure prints where and why to
// standard error and aborts, so outside input is never judged with one.
//
//   NEXO_CHECK(queue != nullptr) << "more detail";
//   NEXO_CHECK_LE(size, capacity);
//   NEXO_FATAL() << "unknown state " << state;
namespace rtc {

class FatalErrorMessage {
 public:
  FatalErrorMessage(const char* file, int line);
  FatalErrorMessage(const char* file, int line, std::string_view failed_check);
  [[noreturn]] ~FatalErrorMessage();

  std::ostream& stream() { return stream_; }

 private:
  std::ostringstream stream_;
};

// "expression (a vs. b)".
template <typename A, typename B>
std::string MakeCheckOpText(const A& a, const B& b, const char* expression) {
  std::ostringstream text;
  text << expression << " (" << +a << " vs. " << +b << ")";
  return text.str();
}

// Orders two numbers by their values, whatever their signedness.
template <typename A, typename B>
constexpr auto CompareValues(A a, B b) {
  if constexpr (std::is_integral_v<A> && std::is_integral_v<B>) {
    return int{std::cmp_greater(+a, +b)} <=> int{std::cmp_less(+a, +b)};
  } else {
    return a <=> b;
  }
}

}  // namespace rtc

#define NEXO_FATAL() ::rtc::FatalErrorMessage(__FILE_NAME__, __LINE__).stream()

#define NEXO_CHECK(condition)                   \
  while (__builtin_expect(!(condition), false)) \
  ::rtc::FatalErrorMessage(__FILE_NAME__, __LINE__, #condition).stream()

#define NEXO_CHECK_OP(op, a, b)                                                             \
  for (const auto nexo_operands = std::pair((a), (b));                                      \
       !(::rtc::CompareValues(nexo_operands.first, nexo_operands.second) op 0);)            \
  ::rtc::FatalErrorMessage(                                                                 \
      __FILE_NAME__, __LINE__,                                                              \
      ::rtc::MakeCheckOpText(nexo_operands.first, nexo_operands.second, #a " " #op " " #b)) \
      .stream()

// For numbers.
#define NEXO_CHECK_EQ(a, b) NEXO_CHECK_OP(==, a, b)
#define NEXO_CHECK_NE(a, b) NEXO_CHECK_OP(!=, a, b)
#define NEXO_CHECK_LT(a, b) NEXO_CHECK_OP(<, a, b)
#define NEXO_CHECK_LE(a, b) NEXO_CHECK_OP(<=, a, b)
#define NEXO_CHECK_GT(a, b) NEXO_CHECK_OP(>, a, b)
#define NEXO_CHECK_GE(a, b) NEXO_CHECK_OP(>=, a, b)
