/*
 * Gives condition trees deep copy, move, structural equality and teardown, walking And and Or
 * operands with explicit work stacks instead of recursion. It also maps statement, comparison and
 * join enums to display names and renders statements as debug text. The put overloads turn each
 * field type into text and call one another through their forward declarations. Fields builds each
 * "Name { field: value, ... }" record, a put_kind overload picks the form for each statement
 * alternative, and write_debug for Statement reaches them through std::visit.
 */
#include "sql/parser/statement.h"

#include <string_view>

#include "traits/number_format.h"

namespace quorvel {

// ---- Condition: copies, comparisons, releases and prints walk explicit stacks --------------------

Condition Condition::compare(std::string column, CompareOp op, Value value) {
    // Builds a leaf node that holds one column, operator and value.
    return Condition(WhereCondition{std::move(column), op, std::move(value)});
}

Condition Condition::and_of(Condition left, Condition right) {
    Condition c;
    // Takes both operands by value and moves them into heap nodes, so callers pass with std::move
    // to avoid a copy.
    c.node = And{std::make_unique<Condition>(std::move(left)), std::make_unique<Condition>(std::move(right))};
    return c;
}

Condition Condition::or_of(Condition left, Condition right) {
    Condition c;
    c.node = Or{std::make_unique<Condition>(std::move(left)), std::make_unique<Condition>(std::move(right))};
    return c;
}

namespace {

bool is_logical(const Condition& c) {
    // True only for And and Or, the two kinds that hold operand pointers.
    return c.kind() == Condition::Kind::And || c.kind() == Condition::Kind::Or;
}

// The operands of an And or Or node; both null for any other node.
std::pair<const Condition*, const Condition*> operands(const Condition& c) {
    // Callers must handle either pointer being null.
    if (const auto* a = c.get_if<Condition::And>()) return {a->left.get(), a->right.get()};
    if (const auto* o = c.get_if<Condition::Or>()) return {o->left.get(), o->right.get()};
    return {nullptr, nullptr};
}

}  // namespace

Condition::Condition(const Condition& other) {
    // Each work item pairs a source node with the empty node that receives its copy.
    struct Work {
        const Condition* src;
        Condition* dst;
    };
    std::vector<Work> stack;
    Work w{&other, this};
    for (;;) {
        const Condition& src = *w.src;
        Condition& dst = *w.dst;
        switch (src.kind()) {
            case Kind::And:
            case Kind::Or: {
                auto [sl, sr] = operands(src);
                // A fresh empty node is created for each present operand, while a null operand
                // stays null in the copy.
                auto l = sl ? std::make_unique<Condition>() : nullptr;
                auto r = sr ? std::make_unique<Condition>() : nullptr;
                // Right is pushed before left, so the left subtree is copied first.
                if (sr) stack.push_back({sr, r.get()});
                if (sl) stack.push_back({sl, l.get()});
                if (src.kind() == Kind::And) {
                    // Moving the unique_ptrs into dst.node keeps the raw destination pointers on
                    // the stack valid, since the pointed-to nodes themselves do not move.
                    dst.node = And{std::move(l), std::move(r)};
                } else {
                    dst.node = Or{std::move(l), std::move(r)};
                }
                break;
            }
            // Leaf payloads are copied whole by variant assignment.
            case Kind::Condition: dst.node = std::get<WhereCondition>(src.node); break;
            case Kind::InList: dst.node = std::get<InList>(src.node); break;
            case Kind::InSubquery: dst.node = std::get<InSubquery>(src.node); break;
            case Kind::Exists: dst.node = std::get<Exists>(src.node); break;
        }
        // The first item came from `other`; later ones come from the stack, so the loop ends once
        // no operand is left to copy.
        if (stack.empty()) break;
        w = stack.back();
        stack.pop_back();
    }
}

Condition& Condition::operator=(const Condition& other) {
    // Builds the copy first and then move-assigns it, so the copy is complete before the current
    // tree is replaced.
    if (this != &other) *this = Condition(other);
    return *this;
}

Condition& Condition::operator=(Condition&& other) noexcept {
    if (this == &other) return *this;
    // The old tree goes last: `other` may live inside it.
    Condition old(std::move(*this));
    // `old` still holds the former tree and is destroyed at return, after other.node has already
    // been taken.
    node = std::move(other.node);
    return *this;
}

// Moves each non-null operand onto the stack and leaves this node's operand pointers null.
void Condition::take_operands(std::vector<std::unique_ptr<Condition>>& stack) {
    auto take = [&stack](std::unique_ptr<Condition>& p) {
        if (p) stack.push_back(std::move(p));
    };
    if (auto* a = std::get_if<And>(&node)) {
        take(a->left);
        take(a->right);
    } else if (auto* o = std::get_if<Or>(&node)) {
        take(o->left);
        take(o->right);
    }
}

Condition::~Condition() {
    auto [l, r] = operands(*this);
    // Operands that are leaves release in one step; only deeper trees need the stack.
    if ((l == nullptr || !is_logical(*l)) && (r == nullptr || !is_logical(*r))) return;
    // Each popped node hands its operands to the stack before it is freed, so its own destructor
    // sees null operands and returns at the early check. Deep trees therefore never nest
    // destructor calls.
    std::vector<std::unique_ptr<Condition>> stack;
    take_operands(stack);
    while (!stack.empty()) {
        std::unique_ptr<Condition> c = std::move(stack.back());
        stack.pop_back();
        c->take_operands(stack);
    }
}

bool WhereCondition::operator==(const WhereCondition& o) const {
    // Equal only when column, operator and value all match.
    return column == o.column && op == o.op && value == o.value;
}

bool Condition::operator==(const Condition& other) const {
    // Pairs of nodes are compared in lockstep; the first mismatch returns false.
    std::vector<std::pair<const Condition*, const Condition*>> stack;
    stack.emplace_back(this, &other);
    while (!stack.empty()) {
        auto [a, b] = stack.back();
        stack.pop_back();
        // A null operand equals only another null operand.
        if (a == nullptr || b == nullptr) {
            if (a != b) return false;
            continue;
        }
        // Nodes of different kinds are never equal, e.g. And(a, b) against Or(a, b).
        if (a->kind() != b->kind()) return false;
        switch (a->kind()) {
            case Kind::And:
            case Kind::Or: {
                auto [al, ar] = operands(*a);
                auto [bl, br] = operands(*b);
                // Right is pushed first so the left operands are compared first.
                stack.emplace_back(ar, br);
                stack.emplace_back(al, bl);
                break;
            }
            case Kind::Condition:
                if (!(std::get<WhereCondition>(a->node) == std::get<WhereCondition>(b->node))) return false;
                break;
            case Kind::InList: {
                const auto& x = std::get<InList>(a->node);
                const auto& y = std::get<InList>(b->node);
                // List values are compared in order, so IN (1, 2) differs from IN (2, 1).
                if (x.column != y.column || x.negated != y.negated || x.values != y.values) return false;
                break;
            }
            case Kind::InSubquery: {
                const auto& x = std::get<InSubquery>(a->node);
                const auto& y = std::get<InSubquery>(b->node);
                // Subqueries are compared with their own operator==.
                if (x.column != y.column || x.negated != y.negated || !(x.subquery == y.subquery)) return false;
                break;
            }
            case Kind::Exists: {
                const auto& x = std::get<Exists>(a->node);
                const auto& y = std::get<Exists>(b->node);
                if (x.negated != y.negated || !(x.subquery == y.subquery)) return false;
                break;
            }
        }
    }
    return true;
}

std::string Condition::debug() const {
    // Builds the text in a fresh string through the write_debug overload for conditions.
    std::string out;
    write_debug(out, *this);
    return out;
}

// ---- Other parts ------------------------------------------------------------------------------------

bool ConflictAction::operator==(const ConflictAction& o) const {
    // DoUpdate actions compare their assignments too; the other kinds have assignments compared as
    // stored.
    return kind == o.kind && assignments == o.assignments;
}

// Returns a value copy made by SubquerySource's copy constructor.
SubquerySource clone_subquery_source(const SubquerySource& source) { return source; }

std::string Statement::debug() const {
    std::string out;
    write_debug(out, *this);
    return out;
}

// ---- Names ------------------------------------------------------------------------------------------

const char* statement_kind_name(Statement::Kind kind) {
    // Indexed by the numeric value of Statement::Kind, so the entries must follow the enum's
    // order.
    static const char* const kNames[Statement::kKindCount] = {
        "CreateTable",          "Insert",
        "InsertMany",           "Select",
        "VectorSearch",         "GraphInsertNode",
        "GraphInsertEdge",      "GraphTraverse",
        "WithCte",              "GraphShortestPath",
        "GraphMatch",           "Update",
        "Delete",               "BeginTransaction",
        "CommitTransaction",    "RollbackTransaction",
        "CreateIndex",          "Explain",
        "Vacuum",               "DropTable",
        "AlterTableAddColumn",  "AlterTableRenameTable",
        "AlterTableRenameColumn", "AlterTableDropColumn",
        "Savepoint",            "RollbackToSavepoint",
        "ReleaseSavepoint",     "CreateView",
        "DropView",             "DropIndex",
        "Analyze",              "GraphAlgorithm",
        "Pragma",
    };
    auto i = static_cast<size_t>(kind);
    // Any value at or above kKindCount gives "?".
    return i < Statement::kKindCount ? kNames[i] : "?";
}

const char* compare_op_name(CompareOp op) {
    // Indexed by CompareOp's numeric value; the array's size comes from its initializer, and
    // out-of-range values give "?".
    static const char* const kNames[] = {"Equals",         "NotEquals",   "GreaterThan", "LessThan",
                                         "GreaterOrEqual", "LessOrEqual", "Like",        "NotLike",
                                         "Match",          "IsNull",      "IsNotNull"};
    auto i = static_cast<size_t>(op);
    return i < std::size(kNames) ? kNames[i] : "?";
}

const char* join_type_name(JoinType t) {
    // Same rule for JoinType: the entries follow the enum's order, and other values give "?".
    static const char* const kNames[] = {"Inner", "Left", "Right", "Full"};
    auto i = static_cast<size_t>(t);
    return i < std::size(kNames) ? kNames[i] : "?";
}

// ---- Debug forms ------------------------------------------------------------------------------------

namespace {

// Each put overload writes one field type; the scalar and library types use helpers from
// number_format.h.
void put(std::string& o, const std::string& s) { append_debug_text(o, s); }
void put(std::string& o, bool b) { o += b ? "true" : "false"; }
void put(std::string& o, uint64_t n) { o += std::to_string(n); }
void put(std::string& o, float f) { append_debug_f32(o, f); }
void put(std::string& o, const Value& v) { append_debug_value(o, v); }
void put(std::string& o, CompareOp op) { o += compare_op_name(op); }
void put(std::string& o, JoinType t) { o += join_type_name(t); }
void put(std::string& o, Direction d) { o += direction_name(d); }
void put(std::string& o, const DataType& t) { write_debug(o, t); }
void put(std::string& o, const ColumnDef& c) { write_debug(o, c); }
void put(std::string& o, const Statement& s) { write_debug(o, s); }
void put(std::string& o, const Condition& c) { write_debug(o, c); }
void put(std::string& o, const JoinClause& j) { write_debug(o, j); }
void put(std::string& o, const OrderByClause& c) { write_debug(o, c); }
void put(std::string& o, const CteClause& c) { write_debug(o, c); }
void put(std::string& o, const ConflictAction& a) { write_debug(o, a); }
// The container overloads are declared before any is defined, so a template such as the vector one
// can call the optional, pair, Box or map form for nested types.
void put(std::string& o, const std::map<std::string, std::string>& m);
template <typename T>
void put(std::string& o, const std::vector<T>& list);
template <typename T>
void put(std::string& o, const std::optional<T>& opt);
template <typename A, typename B>
void put(std::string& o, const std::pair<A, B>& p);
template <typename T>
void put(std::string& o, const Box<T>& b);

template <typename T>
void put(std::string& o, const std::vector<T>& list) {
    // A vector prints as "[a, b]", and an empty one as "[]".
    o += '[';
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) o += ", ";
        put(o, list[i]);
    }
    o += ']';
}

template <typename T>
void put(std::string& o, const std::optional<T>& opt) {
    // An empty optional prints "None", and a filled one prints "Some(x)".
    if (!opt) {
        o += "None";
        return;
    }
    o += "Some(";
    put(o, *opt);
    o += ')';
}

template <typename A, typename B>
void put(std::string& o, const std::pair<A, B>& p) {
    // A pair prints as "(first, second)".
    o += '(';
    put(o, p.first);
    o += ", ";
    put(o, p.second);
    o += ')';
}

template <typename T>
void put(std::string& o, const Box<T>& b) {
    // An empty Box writes nothing, leaving "name: " with no value after it.
    if (b) put(o, *b);
}

void put(std::string& o, const std::map<std::string, std::string>& m) {
    // Keys come in std::map's sorted order: {a: x, b: y}.
    o += '{';
    bool first = true;
    for (const auto& [k, v] : m) {
        if (!first) o += ", ";
        first = false;
        put(o, k);
        o += ": ";
        put(o, v);
    }
    o += '}';
}

// Name { field: value, ... }
class Fields {
public:
    // Holds a reference to `out`, which must outlive the builder; the name and " { " are written
    // at once.
    Fields(std::string& out, std::string_view name) : out_(out) {
        out_ += name;
        out_ += " { ";
    }
    template <typename T>
    Fields& f(std::string_view name, const T& value) {
        // Every field after the first is preceded by ", ".
        if (!first_) out_ += ", ";
        first_ = false;
        out_ += name;
        out_ += ": ";
        put(out_, value);
        return *this;
    }
    // Must be called last. For example, Fields(o, "DropTable").f("table", t).f("if_exists",
    // true).end() writes "DropTable { table: <t>, if_exists: true }".
    void end() { out_ += " }"; }

private:
    std::string& out_;
    bool first_ = true;
};

using namespace stmt;

// Each put_kind writes its fields in the listed order, so reordering a call changes the debug
// text.
void put_kind(std::string& o, const CreateTable& s) {
    Fields(o, "CreateTable")
        .f("name", s.name)
        .f("if_not_exists", s.if_not_exists)
        .f("columns", s.columns)
        .f("system_versioning", s.system_versioning)
        .end();
}
void put_kind(std::string& o, const Insert& s) {
    Fields(o, "Insert")
        .f("table", s.table)
        .f("columns", s.columns)
        .f("values", s.values)
        .f("conflict_action", s.conflict_action)
        .f("returning", s.returning)
        .end();
}
void put_kind(std::string& o, const InsertMany& s) {
    Fields(o, "InsertMany")
        .f("table", s.table)
        .f("columns", s.columns)
        .f("rows", s.rows)
        .f("conflict_action", s.conflict_action)
        .f("returning", s.returning)
        .end();
}
void put_kind(std::string& o, const Select& s) {
    // Optional parts such as where_clause, limit and offset print "None" or "Some(...)" through
    // the optional overload.
    Fields(o, "Select")
        .f("distinct", s.distinct)
        .f("columns", s.columns)
        .f("table", s.table)
        .f("from_subquery", s.from_subquery)
        .f("join", s.join)
        .f("where_clause", s.where_clause)
        .f("group_by", s.group_by)
        .f("having", s.having)
        .f("order_by", s.order_by)
        .f("limit", s.limit)
        .f("offset", s.offset)
        .f("as_of_timestamp", s.as_of_timestamp)
        .end();
}
void put_kind(std::string& o, const VectorSearch& s) {
    Fields(o, "VectorSearch")
        .f("columns", s.columns)
        .f("table", s.table)
        .f("vector_col", s.vector_col)
        .f("query_vector", s.query_vector)
        .f("top_k", s.top_k)
        .f("where_clause", s.where_clause)
        .end();
}
void put_kind(std::string& o, const GraphInsertNode& s) {
    // Properties print through the vector or map overload, whichever their declared type selects.
    Fields(o, "GraphInsertNode").f("id", s.id).f("label", s.label).f("properties", s.properties).end();
}
void put_kind(std::string& o, const GraphInsertEdge& s) {
    Fields(o, "GraphInsertEdge")
        .f("from_id", s.from_id)
        .f("to_id", s.to_id)
        .f("label", s.label)
        .f("weight", s.weight)
        .f("properties", s.properties)
        .end();
}
void put_kind(std::string& o, const GraphTraverse& s) {
    Fields(o, "GraphTraverse")
        .f("start_id", s.start_id)
        .f("direction", s.direction)
        .f("label", s.label)
        .f("max_depth", s.max_depth)
        .f("where_clause", s.where_clause)
        .end();
}
void put_kind(std::string& o, const WithCte& s) {
    // main_query and each CTE's query print their nested statements through put, which calls
    // write_debug again.
    Fields(o, "WithCte").f("ctes", s.ctes).f("main_query", s.main_query).end();
}
void put_kind(std::string& o, const GraphShortestPath& s) {
    Fields(o, "GraphShortestPath").f("start_id", s.start_id).f("end_id", s.end_id).end();
}
void put_kind(std::string& o, const GraphMatch& s) {
    Fields(o, "GraphMatch")
        .f("source_var", s.source_var)
        .f("source_label", s.source_label)
        .f("rel_var", s.rel_var)
        .f("rel_label", s.rel_label)
        .f("target_var", s.target_var)
        .f("target_label", s.target_label)
        .f("where_clause", s.where_clause)
        .f("return_items", s.return_items)
        .end();
}
void put_kind(std::string& o, const Update& s) {
    Fields(o, "Update")
        .f("table", s.table)
        .f("assignments", s.assignments)
        .f("where_clause", s.where_clause)
        .f("returning", s.returning)
        .end();
}
void put_kind(std::string& o, const Delete& s) {
    Fields(o, "Delete").f("table", s.table).f("where_clause", s.where_clause).f("returning", s.returning).end();
}
// The transaction statements have no fields and print only their names, without braces.
void put_kind(std::string& o, const BeginTransaction&) { o += "BeginTransaction"; }
void put_kind(std::string& o, const CommitTransaction&) { o += "CommitTransaction"; }
void put_kind(std::string& o, const RollbackTransaction&) { o += "RollbackTransaction"; }
void put_kind(std::string& o, const CreateIndex& s) {
    Fields(o, "CreateIndex")
        .f("name", s.name)
        .f("if_not_exists", s.if_not_exists)
        .f("table", s.table)
        .f("column", s.column)
        .end();
}
void put_kind(std::string& o, const Explain& s) {
    // The wrapped statement prints through put(Statement), so an EXPLAIN of a SELECT contains the
    // full Select record.
    Fields(o, "Explain").f("statement", s.statement).f("query_plan", s.query_plan).end();
}
void put_kind(std::string& o, const Vacuum& s) { Fields(o, "Vacuum").f("into", s.into).end(); }
void put_kind(std::string& o, const DropTable& s) {
    Fields(o, "DropTable").f("table", s.table).f("if_exists", s.if_exists).end();
}
void put_kind(std::string& o, const AlterTableAddColumn& s) {
    Fields(o, "AlterTableAddColumn").f("table", s.table).f("column", s.column).end();
}
void put_kind(std::string& o, const AlterTableRenameTable& s) {
    Fields(o, "AlterTableRenameTable").f("table", s.table).f("new_name", s.new_name).end();
}
void put_kind(std::string& o, const AlterTableRenameColumn& s) {
    Fields(o, "AlterTableRenameColumn")
        .f("table", s.table)
        .f("old_name", s.old_name)
        .f("new_name", s.new_name)
        .end();
}
void put_kind(std::string& o, const AlterTableDropColumn& s) {
    Fields(o, "AlterTableDropColumn").f("table", s.table).f("column", s.column).end();
}
void put_kind(std::string& o, const Savepoint& s) { Fields(o, "Savepoint").f("name", s.name).end(); }
void put_kind(std::string& o, const RollbackToSavepoint& s) {
    Fields(o, "RollbackToSavepoint").f("name", s.name).end();
}
void put_kind(std::string& o, const ReleaseSavepoint& s) { Fields(o, "ReleaseSavepoint").f("name", s.name).end(); }
void put_kind(std::string& o, const CreateView& s) {
    Fields(o, "CreateView")
        .f("name", s.name)
        .f("if_not_exists", s.if_not_exists)
        .f("query_sql", s.query_sql)
        .f("query", s.query)
        .end();
}
void put_kind(std::string& o, const DropView& s) {
    Fields(o, "DropView").f("name", s.name).f("if_exists", s.if_exists).end();
}
void put_kind(std::string& o, const DropIndex& s) {
    Fields(o, "DropIndex").f("name", s.name).f("if_exists", s.if_exists).end();
}
void put_kind(std::string& o, const Analyze& s) { Fields(o, "Analyze").f("table", s.table).end(); }
void put_kind(std::string& o, const GraphAlgorithm& s) {
    Fields(o, "GraphAlgorithm").f("algorithm", s.algorithm).f("options", s.options).end();
}
void put_kind(std::string& o, const Pragma& s) { Fields(o, "Pragma").f("key", s.key).f("value", s.value).end(); }

// A leaf of a condition tree (anything but And and Or).
void put_condition_leaf(std::string& o, const Condition& c) {
    // Only leaves are printed here; for And and Or it writes nothing, since write_debug for
    // conditions handles them.
    switch (c.kind()) {
        case Condition::Kind::Condition:
            o += "Condition(";
            // A comparison prints as "Condition(WhereCondition { column: ..., op: Equals, value:
            // ... })".
            write_debug(o, std::get<WhereCondition>(c.node));
            o += ')';
            break;
        case Condition::Kind::InList: {
            const auto& n = std::get<Condition::InList>(c.node);
            Fields(o, "InList").f("column", n.column).f("values", n.values).f("negated", n.negated).end();
            break;
        }
        case Condition::Kind::InSubquery: {
            const auto& n = std::get<Condition::InSubquery>(c.node);
            Fields(o, "InSubquery").f("column", n.column).f("subquery", n.subquery).f("negated", n.negated).end();
            break;
        }
        case Condition::Kind::Exists: {
            const auto& n = std::get<Condition::Exists>(c.node);
            Fields(o, "Exists").f("subquery", n.subquery).f("negated", n.negated).end();
            break;
        }
        case Condition::Kind::And:
        case Condition::Kind::Or: break;
    }
}

}  // namespace

void write_debug(std::string& out, const DataType& t) {
    // Only Vector carries extra data, e.g. "Vector(3)".
    switch (t.kind) {
        case DataType::Kind::Integer: out += "Integer"; break;
        case DataType::Kind::Real: out += "Real"; break;
        case DataType::Kind::Text: out += "Text"; break;
        case DataType::Kind::Blob: out += "Blob"; break;
        case DataType::Kind::Vector:
            out += "Vector(";
            out += std::to_string(t.dimensions);
            out += ')';
            break;
    }
}

void write_debug(std::string& out, const ColumnDef& c) {
    Fields(out, "ColumnDef")
        .f("name", c.name)
        .f("data_type", c.data_type)
        .f("primary_key", c.primary_key)
        .f("not_null", c.not_null)
        .end();
}

void write_debug(std::string& out, const WhereCondition& c) {
    Fields(out, "WhereCondition").f("column", c.column).f("op", c.op).f("value", c.value).end();
}

void write_debug(std::string& out, const Condition& root) {
    // Each item is either a node to print or a fixed text to append.
    struct Item {
        const Condition* node;
        const char* text;
    };
    std::vector<Item> stack;
    // The loop pops items in the order they should appear in the output.
    stack.push_back({&root, nullptr});
    while (!stack.empty()) {
        Item it = stack.back();
        stack.pop_back();
        // Fixed texts hold the punctuation between and after operands.
        if (it.text != nullptr) {
            out += it.text;
            continue;
        }
        // A null operand prints nothing.
        if (it.node == nullptr) continue;
        if (!is_logical(*it.node)) {
            put_condition_leaf(out, *it.node);
            continue;
        }
        auto [l, r] = operands(*it.node);
        // The opening text goes out at once, and the rest is pushed in reverse: ")", right, ", ",
        // left. For example, And(A, Or(B, C)) prints "And(A, Or(B, C))".
        out += it.node->kind() == Condition::Kind::And ? "And(" : "Or(";
        stack.push_back({nullptr, ")"});
        stack.push_back({r, nullptr});
        stack.push_back({nullptr, ", "});
        stack.push_back({l, nullptr});
    }
}

void write_debug(std::string& out, const JoinClause& j) {
    Fields(out, "JoinClause")
        .f("table", j.table)
        .f("left_col", j.left_col)
        .f("right_col", j.right_col)
        .f("is_left", j.is_left)
        .f("join_type", j.join_type)
        .end();
}

void write_debug(std::string& out, const OrderByClause& c) {
    Fields(out, "OrderByClause").f("column", c.column).f("is_ascending", c.is_ascending).end();
}

void write_debug(std::string& out, const CteClause& c) {
    Fields(out, "CteClause").f("name", c.name).f("columns", c.columns).f("query", c.query).end();
}

void write_debug(std::string& out, const ConflictAction& a) {
    switch (a.kind) {
        // Only DoUpdate carries data, printed as "DoUpdate([...])" from its assignments.
        case ConflictAction::Kind::Abort: out += "Abort"; break;
        case ConflictAction::Kind::Replace: out += "Replace"; break;
        case ConflictAction::Kind::Ignore: out += "Ignore"; break;
        case ConflictAction::Kind::DoUpdate:
            out += "DoUpdate(";
            put(out, a.assignments);
            out += ')';
            break;
    }
}

void write_debug(std::string& out, const Statement& s) {
    // std::visit selects the put_kind overload for the statement's current alternative, so each
    // alternative needs a put_kind for this to compile.
    std::visit([&out](const auto& k) { put_kind(out, k); }, s.node);
}

}  // namespace quorvel
