// Integer against Real by exact value. A double conversion of the Integer would round past 2^53
// (2^63 - 1 becomes 2^63), making different numbers look equal.
#pragma once

#include <compare>
#include <cstdint>

namespace quorvel {

// The Integer stands for the Real of its value (0 as +0.0) in the Reals' total order: NaN lies
// past every number on its sign's side, -0.0 just below 0. compare_values orders the kinds so.
std::weak_ordering compare_integer_real(int64_t i, double x);

// The same number, as Reals meet under IEEE equality: 0 equals -0.0, NaN equals nothing.
bool integer_equals_real(int64_t i, double x);

}  // namespace quorvel
