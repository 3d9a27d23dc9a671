// The QIV_ SQL functions: each runs one decision on the process-wide Qiv instance and turns it
// into a single SQL value.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "qiv/qiv.h"
#include "traits/error.h"
#include "traits/value.h"

namespace quorvel::qiv {

// The process-wide instance, built on first use (thread-safe) and read-only afterwards.
const Qiv& qiv_instance();

// "billing, support", "[billing, support]" and "['billing','support']" all give billing, support.
std::vector<std::string> parse_qiv_option_list(std::string_view text);

Result<Value> qiv_score_sql(std::string_view subject, std::string_view reference);
Result<Value> qiv_verify_sql(std::string_view subject, std::string_view claim);
Result<Value> qiv_route_sql(std::string_view subject, std::string_view options);
Result<Value> qiv_classify_sql(std::string_view subject, std::string_view candidates);
// Grounded in the named corpus when the registry has it, else the ungrounded decision.
Result<Value> qiv_verify_grounded_sql(std::string_view subject, std::string_view claim, std::string_view corpus,
                                      uint64_t k);
Result<Value> qiv_classify_grounded_sql(std::string_view subject, std::string_view candidates,
                                        std::string_view corpus, uint64_t k);

}  // namespace quorvel::qiv
