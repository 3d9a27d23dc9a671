/*
 * Exposes Qiv decisions as SQL functions: each parses its text arguments, runs one decision on the
 * single shared Qiv and returns a real score, a 0/1 integer or a text label. Option lists pass
 * through parse_qiv_option_list first, and an empty list answers "default" or "unknown" without
 * consulting Qiv. The grounded variants use the named corpus when find_grounding_corpus finds it
 * and otherwise give the ungrounded answer. Errors from route, classify and the grounded calls are
 * returned unchanged.
 */
#include "qiv/sql_bridge.h"

#include "qiv/grounding.h"
#include "unicode/unicode.h"

namespace quorvel::qiv {

const Qiv& qiv_instance() {
    // A function-local static is initialised once; concurrent first callers wait for it.
    static const Qiv instance(QivConfig{});
    return instance;
}

std::vector<std::string> parse_qiv_option_list(std::string_view text) {
    std::string_view body = unicode::trim(text);
    // Only one outer pair of brackets is removed, and only when both ends are present.
    if (body.size() >= 2 && body.front() == '[' && body.back() == ']')
        body = unicode::trim(body.substr(1, body.size() - 2));
    auto strip = [](char c) { return c == ' ' || c == '"' || c == '\'' || c == '[' || c == ']'; };
    std::vector<std::string> out;
    size_t start = 0;
    // The loop runs while start <= size so the piece after the last comma is read. For "a,b" the
    // pieces are "a" and "b"; for "a," the trailing empty piece is skipped; and for empty text one
    // empty piece is read and dropped.
    while (start <= body.size()) {
        size_t comma = body.find(',', start);
        if (comma == std::string_view::npos) comma = body.size();
        std::string_view piece = unicode::trim(body.substr(start, comma - start));
        while (!piece.empty() && strip(piece.front())) piece.remove_prefix(1);
        while (!piece.empty() && strip(piece.back())) piece.remove_suffix(1);
        if (!piece.empty()) out.emplace_back(piece);
        start = comma + 1;
    }
    return out;
}

Result<Value> qiv_score_sql(std::string_view subject, std::string_view reference) {
    return Value::real(static_cast<double>(qiv_instance().score(subject, reference).score));
}

Result<Value> qiv_verify_sql(std::string_view subject, std::string_view claim) {
    const Qiv& q = qiv_instance();
    // The threshold comes from the instance's own config.
    return Value::integer(q.verify(subject, claim, q.config.verify_threshold).verified ? 1 : 0);
}

Result<Value> qiv_route_sql(std::string_view subject, std::string_view options) {
    const std::vector<std::string> list = parse_qiv_option_list(options);
    if (list.empty()) return Value::text("default");
    auto d = qiv_instance().route(subject, list);
    if (!d) return d.error();
    return Value::text(std::move(d->route));
}

Result<Value> qiv_classify_sql(std::string_view subject, std::string_view candidates) {
    const std::vector<std::string> list = parse_qiv_option_list(candidates);
    if (list.empty()) return Value::text("unknown");
    auto d = qiv_instance().classify(subject, list);
    if (!d) return d.error();
    return Value::text(std::move(d->label));
}

Result<Value> qiv_verify_grounded_sql(std::string_view subject, std::string_view claim, std::string_view corpus,
                                      uint64_t k) {
    const Qiv& q = qiv_instance();
    if (auto index = find_grounding_corpus(corpus)) {
        auto d = q.verify_grounded(subject, claim, *index, k);
        if (!d) return d.error();
        return Value::integer(d->verified ? 1 : 0);
    }
    // For an unknown corpus this falls back to the plain verify, which does not use k.
    return qiv_verify_sql(subject, claim);
}

Result<Value> qiv_classify_grounded_sql(std::string_view subject, std::string_view candidates,
                                        std::string_view corpus, uint64_t k) {
    const std::vector<std::string> list = parse_qiv_option_list(candidates);
    if (list.empty()) return Value::text("unknown");
    const Qiv& q = qiv_instance();
    if (auto index = find_grounding_corpus(corpus)) {
        auto d = q.classify_grounded(subject, list, *index, k);
        if (!d) return d.error();
        return Value::text(std::move(d->label));
    }
    auto d = q.classify(subject, list);
    if (!d) return d.error();
    return Value::text(std::move(d->label));
}

}  // namespace quorvel::qiv
