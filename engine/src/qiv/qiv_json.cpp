/*
 * Runs classify and verify on the process-wide instance from the SQL bridge and writes each
 * decision as one JSON object through JsonWriter, with keys in a fixed order. The label list is
 * parsed in the same forms the SQL function accepts, and an error from classify is returned
 * unchanged. verify has no failure path.
 */
#include "qiv/qiv_json.h"

#include "qiv/sql_bridge.h"
#include "traits/json.h"

namespace quorvel::qiv {

Result<std::string> qiv_classify(std::string_view text, std::string_view labels) {
    const std::vector<std::string> list = parse_qiv_option_list(labels);
    ClassifyDecision d;
    // No candidates: the label QIV_CLASSIFY gives.
    d.label = "unknown";
    // An empty list skips classify, so confidence, entropy and elapsed_us stay 0 and ranked is
    // written as an empty array.
    if (!list.empty()) {
        // On success the whole decision replaces the "unknown" default; on error the function
        // returns at once.
        QV_ASSIGN_OR_RETURN(d, qiv_instance().classify(text, list));
    }
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.key("label");
    w.string(d.label);
    w.key("confidence");
    w.f32(d.confidence);
    w.key("entropy");
    w.f32(d.entropy);
    w.key("ranked");
    w.begin_array();
    for (const auto& [label, score] : d.ranked) {
        w.begin_object();
        w.key("label");
        w.string(label);
        w.key("score");
        w.f32(score);
        w.end_object();
    }
    w.end_array();
    w.key("elapsed_us");
    w.unsigned_integer(d.elapsed_us);
    w.end_object();
    return out;
}

Result<std::string> qiv_verify(std::string_view premise, std::string_view hypothesis) {
    const Qiv& q = qiv_instance();
    // The threshold comes from the instance's config, so callers cannot choose it here.
    const VerifyDecision d = q.verify(premise, hypothesis, q.config.verify_threshold);
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.key("verified");
    w.boolean(d.verified);
    w.key("score");
    w.f32(d.score);
    w.key("threshold");
    w.f32(d.threshold);
    w.key("margin");
    w.f32(d.margin);
    w.key("elapsed_us");
    w.unsigned_integer(d.elapsed_us);
    w.end_object();
    return out;
}

}  // namespace quorvel::qiv
