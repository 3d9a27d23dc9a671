// The Qiv decisions of the process-wide instance as JSON text, for callers outside SQL; the
// labels and verdicts agree with QIV_CLASSIFY and QIV_VERIFY.
#pragma once

#include <string>
#include <string_view>

#include "traits/error.h"

namespace quorvel::qiv {

// Candidate labels as comma-separated text (the QIV_CLASSIFY list forms). The answer:
// {"label":..,"confidence":..,"entropy":..,"ranked":[{"label":..,"score":..},...],"elapsed_us":..}.
Result<std::string> qiv_classify(std::string_view text, std::string_view labels);
// {"verified":..,"score":..,"threshold":..,"margin":..,"elapsed_us":..}.
Result<std::string> qiv_verify(std::string_view premise, std::string_view hypothesis);

}  // namespace quorvel::qiv
