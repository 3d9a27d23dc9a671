#include "sql/executor/subquery.h"

#include <utility>

namespace quorvel {

Result<ResolvedCondition> resolve_subqueries(const Condition& condition, const SubqueryRunner& run) {
    ResolvedCondition out;
    // Post-order walk with explicit stacks, left before right: chains of any length.
    struct Frame {
        const Condition* c;
        bool operands_done;
    };
    std::vector<Frame> todo{{&condition, false}};
    std::vector<ResolvedCondition::NodeId> built;
    // A null statement box or an empty runner becomes an internal error. QV_ASSIGN_OR_RETURN
    // passes it straight out, so no later subquery runs.
    auto run_subquery = [&run](const Box<Statement>& q) -> Result<std::vector<Row>> {
        if (!q || !run) return EngineError::internal("Subquery without a statement or a runner");
        return run(*q);
    };
    while (!todo.empty()) {
        Frame f = todo.back();
        todo.pop_back();
        const Condition& c = *f.c;
        const Condition* left = nullptr;
        const Condition* right = nullptr;
        if (const auto* a = c.get_if<Condition::And>()) {
            left = a->left.get();
            right = a->right.get();
        } else if (const auto* o = c.get_if<Condition::Or>()) {
            left = o->left.get();
            right = o->right.get();
        }
        if (left != nullptr && right != nullptr) {
            if (!f.operands_done) {
                todo.push_back({f.c, true});
                todo.push_back({right, false});
                todo.push_back({left, false});
                continue;
            }
            // The right operand was pushed last, so it comes off first; the order keeps left and
            // right in place.
            ResolvedCondition::NodeId r = built.back();
            built.pop_back();
            ResolvedCondition::NodeId l = built.back();
            built.pop_back();
            built.push_back(c.kind() == Condition::Kind::And ? out.add_and(l, r) : out.add_or(l, r));
            continue;
        }
        if (const auto* w = c.get_if<WhereCondition>()) {
            built.push_back(out.add_leaf(*w));
        } else if (const auto* in = c.get_if<Condition::InList>()) {
            built.push_back(out.add_in_list(in->column, in->values, in->negated));
        } else if (const auto* sub = c.get_if<Condition::InSubquery>()) {
            QV_ASSIGN_OR_RETURN(std::vector<Row> rows, run_subquery(sub->subquery));
            std::vector<Value> values;
            values.reserve(rows.size());
            for (Row& row : rows) {
                // Only the first column counts, and a row without values adds nothing to the list.
                if (!row.values.empty()) values.push_back(std::move(row.values.front()));
            }
            built.push_back(out.add_in_list(sub->column, std::move(values), sub->negated));
        } else if (const auto* ex = c.get_if<Condition::Exists>()) {
            QV_ASSIGN_OR_RETURN(std::vector<Row> rows, run_subquery(ex->subquery));
            // XOR of "has rows" with `negated`: EXISTS over two rows is true, and NOT EXISTS over
            // two rows is false.
            built.push_back(out.add_constant(!rows.empty() != ex->negated));
        } else {
            // An And / Or without operands: nothing to test.
            built.push_back(out.add_constant(false));
        }
    }
    return out;
}

}  // namespace quorvel
