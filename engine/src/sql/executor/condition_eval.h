// Condition evaluation: whether one row satisfies a WHERE / HAVING tree. Never fails: what
// cannot be evaluated makes its comparison false.
//
// The evaluated form is the resolved condition: the parser's tree after subquery resolution,
// with leaves, And, Or, IN lists and truth constants only. It is held in one node array (no
// pointer per operand), so AND/OR chains of any length are built, copied, evaluated and released
// without native recursion. Leaf operands and LIKE / MATCH patterns are analysed once, when the
// tree is built.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sql/parser/statement.h"
#include "traits/row.h"
#include "traits/value.h"

namespace quorvel {

class FunctionRegistry;
class FunctionCall;

class ResolvedCondition {
public:
    enum class Kind : uint8_t { Leaf, And, Or, InList, Constant };
    using NodeId = uint32_t;

    // A tree of the single truth constant `value`.
    explicit ResolvedCondition(bool value = true);

    // Builders: each returns the new node's id; operands must already be in this tree. The
    // last node added is the root (it replaces the initial constant).
    NodeId add_leaf(const WhereCondition& leaf);
    NodeId add_in_list(std::string column, std::vector<Value> values, bool negated);
    NodeId add_constant(bool value);
    NodeId add_and(NodeId left, NodeId right);
    NodeId add_or(NodeId left, NodeId right);

    bool eval(const Row& row, const FunctionRegistry* registry) const;

    // Columns are then looked up first by their exact name (ignoring ASCII case) and only then by
    // the row's usual lookup, which also takes a match of the part after the last '.'.
    void prefer_exact_names() {
        exact_names_first_ = true;
        bound_.reset();
    }

    // Finds the operands' column positions in rows of this column list once, so full rows of
    // the list are read in place; other rows are still searched by name.
    void bind(const ColumnList& shape);

    // The column texts that the comparisons and IN lists test.
    std::vector<std::string_view> columns() const;

    // A comparison or IN list that every row the condition accepts passes: one reached from the
    // root through And nodes alone. `list` is set for an IN list (`op` and `value` are then unused).
    struct Conjunct {
        std::string_view column;
        CompareOp op = CompareOp::Equals;
        const Value* value = nullptr;
        const std::vector<Value>* list = nullptr;
        bool negated = false;
    };
    std::vector<Conjunct> conjuncts() const;

    // The operands of the AND chain at the root (the root itself when it is no And), left to
    // right: every row the condition accepts passes each, and a row that passes each is accepted.
    std::vector<NodeId> and_parts() const;
    // The AND of copies of these parts of this tree, in the given order (a true constant for
    // none), unbound; names are looked up as here.
    ResolvedCondition part(const std::vector<NodeId>& parts) const;

    // Leaves and IN lists are numbered in the order they were added (resolve_subqueries adds
    // them left to right).
    // Whether the tree is its comparisons joined by AND alone, each once.
    bool is_conjunction() const {
        return nodes_.back().and_leaves == leaves_.size() && nodes_.size() == 2 * leaves_.size();
    }
    size_t leaf_count() const { return leaves_.size(); }
    size_t list_count() const { return lists_.size(); }
    // For a condition tested again with other values: leaf `n` takes this comparison and value
    // (its operand stays), IN list `n` these values, each analysed as when it was added.
    void set_leaf(size_t n, CompareOp op, const Value& value);
    void set_list_values(size_t n, const std::vector<Value>& values);

    size_t node_count() const { return nodes_.size(); }
    Kind root_kind() const { return nodes_.back().kind; }
    // The root's truth value when the root is a constant.
    bool root_constant() const { return nodes_.back().truth; }

private:
    struct Operand {
        std::string column;
        std::shared_ptr<const FunctionCall> call;  // when the text has the shape of a call
        ptrdiff_t position = -1;                   // in full rows of `bound_`
    };
    struct Leaf {
        Operand operand;
        CompareOp op;
        Value value;
        std::vector<char32_t> like_pattern;  // Like / NotLike on a Text: lower-cased
        std::vector<std::string> match_words;  // Match on a Text: sorted, lower-cased
    };
    struct List {
        Operand operand;
        std::vector<Value> values;
        bool negated;
        bool has_null;
        // Positions of the values of each kind, sorted by compare_values, so a subquery's long
        // result is searched, not scanned, for every row.
        std::array<std::vector<uint32_t>, 6> by_kind;
        bool contains(const Value& v) const;
    };
    struct Node {
        Kind kind;
        bool truth;      // Constant
        NodeId a, b;     // And / Or: operands; Leaf / InList: index into leaves_ / lists_
        // The leaves under a node made of And and Leaf nodes alone; 0 for any other node.
        uint32_t and_leaves = 0;
    };

    static Operand make_operand(std::string column);
    // The LIKE pattern or MATCH words of the leaf's Text value, for its comparison.
    static void analyse_pattern(Leaf& leaf);
    // Sorts the list's positions by kind and notes a Null.
    static void index_list(List& list);
    // The operand's value in place when `row` is a full row of the bound list; else nullptr.
    const Value* bound_operand(const Operand& o, const Row& row) const {
        if (o.position >= 0 && row.columns == bound_ && row.values.size() == bound_->size())
            return &row.values[static_cast<size_t>(o.position)];
        return nullptr;
    }
    // The operand's value; false when it has none or its call fails.
    // The operand's value (pointing into the row or into `storage`), or null when the row has
    // no such column and the text is no call that gives a value.
    const Value* operand_value(const Operand& o, const Row& row, const FunctionRegistry* registry,
                               Value& storage) const;
    bool eval_leaf(const Leaf& leaf, const Row& row, const FunctionRegistry* registry) const;
    // The leaf's test of its operand's value.
    bool test_leaf(const Leaf& leaf, const Value& operand) const;
    bool eval_list(const List& list, const Row& row, const FunctionRegistry* registry) const;
    NodeId push(Node n);

    std::vector<Node> nodes_;
    std::vector<Leaf> leaves_;
    std::vector<List> lists_;
    bool exact_names_first_ = false;
    ColumnList bound_;
};

bool eval_condition(const Row& row, const ResolvedCondition& condition, const FunctionRegistry* registry);
// `=` and `<>` take an Integer and a Real for equal when they are the same number (0 and -0.0
// too); the orderings follow compare_values, exact across the two kinds. A stored column, a
// view's, a CTE's and a subquery's so answer alike whatever kind the literal was written in.
bool eval_comparison(const Value& left, CompareOp op, const Value& right);
// Both texts lower-cased in full; "_" one character, "%" any run; no escape.
bool like_match(std::string_view pattern, std::string_view text);
// Whether the query and the text share a word of two bytes or more.
bool text_match(std::string_view query, std::string_view text);

}  // namespace quorvel
