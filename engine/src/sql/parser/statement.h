// The parsed form of one SQL statement: a plain tree with one owner, copied deeply.
//
// The tree holds no expressions: select items, grouping and ordering columns and the left sides of
// comparisons are canonical texts that the executor scans again; written values are `Value`s.
//
// AND/OR chains can be arbitrarily long (the parser builds them in a loop), so a `Condition` is
// copied, compared, printed and released with explicit stacks, never one native call per operand.
// Sub-statements recurse, but the parser bounds their nesting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "sql/parser/column_def.h"
#include "traits/direction.h"
#include "traits/value.h"

namespace quorvel {

// Declared ahead because `Condition` holds `std::unique_ptr<Condition>` and several types below
// hold `Box<Statement>` before `Statement` is complete; the box stores only a pointer, so the size
// of each holder does not depend on `Statement`.
class Statement;
class Condition;

// An owned heap value with deep copy and deep equality. Keeps the root of a tree at a fixed size
// whatever the nesting below it.
template <typename T>
class Box {
public:
    // Holds nothing: `operator bool` is false, `get()` returns null, and two empty boxes compare
    // equal.
    Box() = default;
    // Implicit, so a plain `T` (for example a `stmt::Select`) can be passed wherever a `Box<T>`
    // field or argument is expected; the value is moved onto the heap.
    Box(T value) : ptr_(std::make_unique<T>(std::move(value))) {}
    // Adopts an existing heap object without copying it; a null pointer gives an empty box.
    explicit Box(std::unique_ptr<T> ptr) : ptr_(std::move(ptr)) {}
    // Copies the pointee through `T`'s own copy constructor, so a copied `Box<Statement>` copies
    // the whole sub-statement; an empty source gives an empty copy rather than dereferencing null.
    Box(const Box& other) : ptr_(other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr) {}
    // Moving transfers the pointer, leaving the source empty; no `T` is copied.
    Box(Box&&) noexcept = default;
    Box& operator=(const Box& other) {
        // The self-check skips a needless deep copy when a box is assigned to itself.
        if (this != &other) ptr_ = other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr;
        return *this;
    }
    Box& operator=(Box&&) noexcept = default;
    ~Box() = default;

    // Dereferencing requires a non-empty box; check with `operator bool` first where emptiness is
    // possible.
    T& operator*() { return *ptr_; }
    const T& operator*() const { return *ptr_; }
    T* operator->() { return ptr_.get(); }
    const T* operator->() const { return ptr_.get(); }
    T* get() { return ptr_.get(); }
    const T* get() const { return ptr_.get(); }
    explicit operator bool() const { return ptr_ != nullptr; }
    // Hands ownership to the caller and leaves this box empty.
    std::unique_ptr<T> release() { return std::move(ptr_); }

    // Equality is by content, not by address: two empty boxes are equal, one empty and one full
    // are unequal, and two full boxes compare their values with `T::operator==`.
    friend bool operator==(const Box& a, const Box& b) {
        // When either side is empty, comparing the raw pointers gives true only if both are null.
        if (!a.ptr_ || !b.ptr_) return a.ptr_ == b.ptr_;
        return *a.ptr_ == *b.ptr_;
    }

private:
    // The only state; every copy and comparison above goes through it.
    std::unique_ptr<T> ptr_;
};

// The executor evaluates operators by these numbers; the order is fixed.
enum class CompareOp : uint8_t {
    // Stored as `uint8_t` values 0 to 10; the names returned by `compare_op_name` follow these
    // values.
    Equals = 0,
    NotEquals = 1,
    GreaterThan = 2,
    LessThan = 3,
    GreaterOrEqual = 4,
    LessOrEqual = 5,
    Like = 6,
    NotLike = 7,
    Match = 8,
    IsNull = 9,
    IsNotNull = 10,
};

// `JoinClause` keeps both this and a separate `is_left` flag, and its defaulted equality compares
// both.
enum class JoinType : uint8_t { Inner = 0, Left = 1, Right = 2, Full = 3 };

// One comparison: `column` is a select-item text, `value` always a literal.
struct WhereCondition {
    std::string column;
    CompareOp op = CompareOp::Equals;
    Value value;

    // Declared rather than defaulted; the definition decides how two `Value`s are compared.
    bool operator==(const WhereCondition& o) const;
};

// The tree of a WHERE or HAVING clause.
class Condition {
public:
    // Variant order is the declared order of the six kinds.
    enum class Kind : uint8_t { Condition = 0, And = 1, Or = 2, InList = 3, InSubquery = 4, Exists = 5 };

    // Operands are plain `unique_ptr`s, not `Box`es, so they get no recursive copy or compare of
    // their own; `Condition`'s copy, equality and destructor walk them with explicit stacks
    // instead.
    struct And {
        std::unique_ptr<Condition> left;
        std::unique_ptr<Condition> right;
    };
    struct Or {
        std::unique_ptr<Condition> left;
        std::unique_ptr<Condition> right;
    };
    // `negated` marks the NOT form; `values` keeps the literals in written order and may hold
    // duplicates as written.
    struct InList {
        std::string column;
        std::vector<Value> values;
        bool negated = false;
    };
    // The subquery is a full `Statement` behind a `Box`, so copying this node copies the
    // sub-statement recursively; this recursion is the one the parser bounds.
    struct InSubquery {
        std::string column;
        Box<Statement> subquery;
        bool negated = false;
    };
    struct Exists {
        Box<Statement> subquery;
        bool negated = false;
    };
    using Node = std::variant<WhereCondition, And, Or, InList, InSubquery, Exists>;

    // The default node is the first variant alternative, a default `WhereCondition`, so `kind()`
    // is `Kind::Condition`.
    Condition() = default;  // the comparison "" = Null
    // These four constructors are implicit, so a leaf struct converts directly into a `Condition`;
    // there is none for `And` or `Or`, which are built only through `and_of` and `or_of`.
    Condition(WhereCondition c) : node(std::move(c)) {}
    Condition(InList c) : node(std::move(c)) {}
    Condition(InSubquery c) : node(std::move(c)) {}
    Condition(Exists c) : node(std::move(c)) {}

    static Condition compare(std::string column, CompareOp op, Value value);
    // Takes both operands by value and moves them onto the heap; a chain like a AND b AND c built
    // in a loop nests to the left with one `And` per operator.
    static Condition and_of(Condition left, Condition right);
    static Condition or_of(Condition left, Condition right);

    // Copies the whole tree; for a chain of n ANDs a naive member-wise copy would nest n calls
    // deep.
    Condition(const Condition& other);
    // Moving only moves the variant's pointers, so its cost does not grow with the chain's length.
    Condition(Condition&& other) noexcept = default;
    Condition& operator=(const Condition& other);
    // Not defaulted, unlike the move constructor: assigning drops the old tree, which has to be
    // released the same stack-based way as in the destructor.
    Condition& operator=(Condition&& other) noexcept;
    // Releases `And`/`Or` operands through `take_operands` and a local stack, so a long chain is
    // freed in a loop rather than by one nested destructor call per operand.
    ~Condition();

    // Relies on the variant order matching `Kind`; for example an `Or` node has variant index 2,
    // which casts to `Kind::Or`.
    Kind kind() const { return static_cast<Kind>(node.index()); }
    template <typename T>
    T* get_if() {
        return std::get_if<T>(&node);
    }
    template <typename T>
    const T* get_if() const {
        return std::get_if<T>(&node);
    }

    // A full deep copy through the copy constructor; the clone shares no nodes with the original.
    Condition clone() const { return *this; }
    std::string debug() const;

    // Compares structurally with an explicit stack: the kinds must match, then the operands
    // pairwise, so a AND b is not equal to b AND a.
    bool operator==(const Condition& other) const;

    // Public so readers and the executor can switch on the variant directly.
    Node node;

private:
    // Moves the And/Or operands of this node onto `stack` (leaving the node without operands).
    void take_operands(std::vector<std::unique_ptr<Condition>>& stack);
};

// Both `is_left` and `join_type` are kept; neither is derived from the other in this header.
struct JoinClause {
    std::string table;
    std::string left_col;
    std::string right_col;
    bool is_left = false;
    JoinType join_type = JoinType::Inner;

    // A plain member-wise copy, since the clause holds only strings, a flag and an enum.
    JoinClause clone() const { return *this; }
    bool operator==(const JoinClause&) const = default;
};

struct OrderByClause {
    std::string column;
    bool is_ascending = true;

    bool operator==(const OrderByClause&) const = default;
};

// `columns` is empty when no column list was written, which is distinct from an empty list; the
// defaulted equality compares `query` by content through `Box`.
struct CteClause {
    std::string name;
    std::optional<std::vector<std::string>> columns;
    Box<Statement> query;

    bool operator==(const CteClause&) const = default;
};

struct ConflictAction {
    enum class Kind : uint8_t { Abort = 0, Replace = 1, Ignore = 2, DoUpdate = 3 };

    Kind kind = Kind::Abort;
    // Empty for the other three kinds, as the factories below construct them.
    std::vector<std::pair<std::string, Value>> assignments;  // DoUpdate only, in written order

    // Equal to a default-constructed action: `Kind::Abort` with no assignments.
    static ConflictAction abort() { return {}; }
    static ConflictAction replace() { return {Kind::Replace, {}}; }
    static ConflictAction ignore() { return {Kind::Ignore, {}}; }
    static ConflictAction do_update(std::vector<std::pair<std::string, Value>> assignments) {
        return {Kind::DoUpdate, std::move(assignments)};
    }

    // Declared rather than defaulted; the definition decides how the `Value`s in the assignments
    // compare.
    bool operator==(const ConflictAction& o) const;
};

// A FROM subquery with its alias.
using SubquerySource = std::pair<Box<Statement>, std::string>;
SubquerySource clone_subquery_source(const SubquerySource& source);

// The 33 statement kinds, fields in declared order (the debug form prints them in this order).
// Integer fields are unsigned: readers store a literal's 64-bit pattern as it is.
namespace stmt {

struct CreateTable {
    std::string name;
    bool if_not_exists = false;
    std::vector<ColumnDef> columns;
    bool system_versioning = false;
    bool operator==(const CreateTable&) const = default;
};
struct Insert {
    std::string table;
    std::optional<std::vector<std::string>> columns;
    // One row of values; `InsertMany` below carries several rows.
    std::vector<Value> values;
    ConflictAction conflict_action;
    std::optional<std::vector<std::string>> returning;
    bool operator==(const Insert&) const = default;
};
struct InsertMany {
    std::string table;
    std::optional<std::vector<std::string>> columns;
    std::vector<std::vector<Value>> rows;
    ConflictAction conflict_action;
    std::optional<std::vector<std::string>> returning;
    bool operator==(const InsertMany&) const = default;
};
struct Select {
    bool distinct = false;
    // An empty list here stands for `*`, so a select list cannot be both empty and explicit.
    std::vector<std::string> columns;  // empty for *
    std::string table;
    std::optional<SubquerySource> from_subquery;
    std::optional<JoinClause> join;
    std::optional<Condition> where_clause;
    std::optional<std::vector<std::string>> group_by;
    std::optional<Condition> having;
    std::optional<OrderByClause> order_by;
    // Like the other integer fields, a written -1 arrives here as 2^64 - 1 rather than being
    // rejected.
    std::optional<uint64_t> limit;
    std::optional<uint64_t> offset;
    std::optional<uint64_t> as_of_timestamp;
    bool operator==(const Select&) const = default;
};
struct VectorSearch {
    std::vector<std::string> columns;
    std::string table;
    std::string vector_col;
    // The query vector is kept as `float`, the same element type used for edge weights.
    std::vector<float> query_vector;
    uint64_t top_k = 0;
    std::optional<Condition> where_clause;
    bool operator==(const VectorSearch&) const = default;
};
struct GraphInsertNode {
    uint64_t id = 0;
    std::string label;
    std::string properties;
    bool operator==(const GraphInsertNode&) const = default;
};
struct GraphInsertEdge {
    uint64_t from_id = 0;
    uint64_t to_id = 0;
    std::string label;
    float weight = 0.0f;
    std::string properties;
    bool operator==(const GraphInsertEdge&) const = default;
};
struct GraphTraverse {
    uint64_t start_id = 0;
    Direction direction = Direction::Outgoing;
    std::optional<std::string> label;
    uint64_t max_depth = 0;
    std::optional<Condition> where_clause;
    bool operator==(const GraphTraverse&) const = default;
};
struct WithCte {
    std::vector<CteClause> ctes;
    // `ctes` keep their written order, and each one's query is a boxed `Statement` that is copied
    // deeply along with this node.
    Box<Statement> main_query;
    bool operator==(const WithCte&) const = default;
};
struct GraphShortestPath {
    uint64_t start_id = 0;
    uint64_t end_id = 0;
    bool operator==(const GraphShortestPath&) const = default;
};
struct GraphMatch {
    std::string source_var;
    std::optional<std::string> source_label;
    std::optional<std::string> rel_var;
    std::optional<std::string> rel_label;
    std::string target_var;
    std::optional<std::string> target_label;
    std::optional<Condition> where_clause;
    std::vector<std::string> return_items;
    bool operator==(const GraphMatch&) const = default;
};
struct Update {
    std::string table;
    std::vector<std::pair<std::string, Value>> assignments;
    std::optional<Condition> where_clause;
    std::optional<std::vector<std::string>> returning;
    bool operator==(const Update&) const = default;
};
struct Delete {
    std::string table;
    std::optional<Condition> where_clause;
    std::optional<std::vector<std::string>> returning;
    bool operator==(const Delete&) const = default;
};
struct BeginTransaction {
    bool operator==(const BeginTransaction&) const = default;
};
struct CommitTransaction {
    bool operator==(const CommitTransaction&) const = default;
};
struct RollbackTransaction {
    bool operator==(const RollbackTransaction&) const = default;
};
struct CreateIndex {
    std::string name;
    bool if_not_exists = false;
    std::string table;
    std::string column;
    bool operator==(const CreateIndex&) const = default;
};
struct Explain {
    // The explained statement is boxed, so an `Explain` copies and compares the whole inner
    // statement.
    Box<Statement> statement;
    bool query_plan = false;
    bool operator==(const Explain&) const = default;
};
struct Vacuum {
    std::optional<std::string> into;
    bool operator==(const Vacuum&) const = default;
};
struct DropTable {
    std::string table;
    bool if_exists = false;
    bool operator==(const DropTable&) const = default;
};
struct AlterTableAddColumn {
    std::string table;
    ColumnDef column;
    bool operator==(const AlterTableAddColumn&) const = default;
};
struct AlterTableRenameTable {
    std::string table;
    std::string new_name;
    bool operator==(const AlterTableRenameTable&) const = default;
};
struct AlterTableRenameColumn {
    std::string table;
    std::string old_name;
    std::string new_name;
    bool operator==(const AlterTableRenameColumn&) const = default;
};
struct AlterTableDropColumn {
    std::string table;
    std::string column;
    bool operator==(const AlterTableDropColumn&) const = default;
};
struct Savepoint {
    std::string name;
    bool operator==(const Savepoint&) const = default;
};
struct RollbackToSavepoint {
    std::string name;
    bool operator==(const RollbackToSavepoint&) const = default;
};
struct ReleaseSavepoint {
    std::string name;
    bool operator==(const ReleaseSavepoint&) const = default;
};
struct CreateView {
    std::string name;
    bool if_not_exists = false;
    // Both the text and the parsed `query` are kept and compared by the defaulted equality, so two
    // views with equal trees but different texts are unequal.
    std::string query_sql;  // the body rendered back to SQL text
    Box<Statement> query;
    bool operator==(const CreateView&) const = default;
};
struct DropView {
    std::string name;
    bool if_exists = false;
    bool operator==(const DropView&) const = default;
};
struct DropIndex {
    std::string name;
    bool if_exists = false;
    bool operator==(const DropIndex&) const = default;
};
struct Analyze {
    std::optional<std::string> table;
    bool operator==(const Analyze&) const = default;
};
struct GraphAlgorithm {
    std::string algorithm;
    // A `std::map`, so options are kept and compared in key order whatever order they were written
    // in; a repeated key keeps a single entry.
    std::map<std::string, std::string> options;
    bool operator==(const GraphAlgorithm&) const = default;
};
struct Pragma {
    std::string key;
    std::optional<std::string> value;
    bool operator==(const Pragma&) const = default;
};

}  // namespace stmt

class Statement {
public:
    // Alternative i is statement kind number i.
    using Node = std::variant<stmt::CreateTable, stmt::Insert, stmt::InsertMany, stmt::Select, stmt::VectorSearch,
                              stmt::GraphInsertNode, stmt::GraphInsertEdge, stmt::GraphTraverse, stmt::WithCte,
                              stmt::GraphShortestPath, stmt::GraphMatch, stmt::Update, stmt::Delete,
                              stmt::BeginTransaction, stmt::CommitTransaction, stmt::RollbackTransaction,
                              stmt::CreateIndex, stmt::Explain, stmt::Vacuum, stmt::DropTable,
                              stmt::AlterTableAddColumn, stmt::AlterTableRenameTable, stmt::AlterTableRenameColumn,
                              stmt::AlterTableDropColumn, stmt::Savepoint, stmt::RollbackToSavepoint,
                              stmt::ReleaseSavepoint, stmt::CreateView, stmt::DropView, stmt::DropIndex,
                              stmt::Analyze, stmt::GraphAlgorithm, stmt::Pragma>;

    // Values after 0 are implicit, so each name's number is its position; inserting a kind
    // anywhere but the end renumbers everything after it.
    enum class Kind : uint8_t {
        CreateTable = 0,
        Insert,
        InsertMany,
        Select,
        VectorSearch,
        GraphInsertNode,
        GraphInsertEdge,
        GraphTraverse,
        WithCte,
        GraphShortestPath,
        GraphMatch,
        Update,
        Delete,
        BeginTransaction,
        CommitTransaction,
        RollbackTransaction,
        CreateIndex,
        Explain,
        Vacuum,
        DropTable,
        AlterTableAddColumn,
        AlterTableRenameTable,
        AlterTableRenameColumn,
        AlterTableDropColumn,
        Savepoint,
        RollbackToSavepoint,
        ReleaseSavepoint,
        CreateView,
        DropView,
        DropIndex,
        Analyze,
        GraphAlgorithm,
        Pragma,
    };
    // Must equal the number of `Kind` names and `Node` alternatives.
    static constexpr size_t kKindCount = 33;
    // This checks only the count; it does not catch a reordering of `Kind` against `Node`.
    static_assert(std::variant_size_v<Node> == kKindCount);

    // So callers can write Statement::Select and friends.
    using CreateTable = stmt::CreateTable;
    using Insert = stmt::Insert;
    using InsertMany = stmt::InsertMany;
    using Select = stmt::Select;
    using VectorSearch = stmt::VectorSearch;
    using GraphInsertNode = stmt::GraphInsertNode;
    using GraphInsertEdge = stmt::GraphInsertEdge;
    using GraphTraverse = stmt::GraphTraverse;
    using WithCte = stmt::WithCte;
    using GraphShortestPath = stmt::GraphShortestPath;
    using GraphMatch = stmt::GraphMatch;
    using Update = stmt::Update;
    using Delete = stmt::Delete;
    using BeginTransaction = stmt::BeginTransaction;
    using CommitTransaction = stmt::CommitTransaction;
    using RollbackTransaction = stmt::RollbackTransaction;
    using CreateIndex = stmt::CreateIndex;
    using Explain = stmt::Explain;
    using Vacuum = stmt::Vacuum;
    using DropTable = stmt::DropTable;
    using AlterTableAddColumn = stmt::AlterTableAddColumn;
    using AlterTableRenameTable = stmt::AlterTableRenameTable;
    using AlterTableRenameColumn = stmt::AlterTableRenameColumn;
    using AlterTableDropColumn = stmt::AlterTableDropColumn;
    using Savepoint = stmt::Savepoint;
    using RollbackToSavepoint = stmt::RollbackToSavepoint;
    using ReleaseSavepoint = stmt::ReleaseSavepoint;
    using CreateView = stmt::CreateView;
    using DropView = stmt::DropView;
    using DropIndex = stmt::DropIndex;
    using Analyze = stmt::Analyze;
    using GraphAlgorithm = stmt::GraphAlgorithm;
    using Pragma = stmt::Pragma;

    Statement() = default;  // an empty CreateTable; readers always assign a real kind
    // Accepts any single kind struct; the `is_same` exclusion keeps this template from outbidding
    // the copy constructor when a non-const `Statement` is copied. For example, `Statement s =
    // stmt::Delete{...};` gives `s.kind() == Kind::Delete`, number 12.
    template <typename T, typename = std::enable_if_t<std::is_constructible_v<Node, T&&> &&
                                                      !std::is_same_v<std::decay_t<T>, Statement>>>
    Statement(T&& kind_node) : node(std::forward<T>(kind_node)) {}

    // Relies on `Kind` numbering matching the alternatives' positions in `Node`.
    Kind kind() const { return static_cast<Kind>(node.index()); }
    template <typename T>
    T* get_if() {
        return std::get_if<T>(&node);
    }
    template <typename T>
    const T* get_if() const {
        return std::get_if<T>(&node);
    }

    // A deep copy: a copy and its source never affect each other.
    Statement clone() const { return *this; }
    // Builds the debug form by way of the `write_debug` overloads below.
    std::string debug() const;

    // Defaulted: different kinds are unequal, and the same kinds compare field by field, reaching
    // boxed sub-statements and conditions by content.
    bool operator==(const Statement&) const = default;

    // Public, like `Condition::node`, so callers visit or `get_if` the kind directly.
    Node node;
};

// The kind's name as the debug form prints it ("Select", "CommitTransaction" ...).
const char* statement_kind_name(Statement::Kind kind);
// Gives the printed name of an operator; its values must stay aligned with `CompareOp`'s
// numbering.
const char* compare_op_name(CompareOp op);
const char* join_type_name(JoinType t);

// Debug forms, appended to `out`.
void write_debug(std::string& out, const Statement& s);
// Appends to `out` rather than returning a string, so nested parts of a tree share one buffer.
void write_debug(std::string& out, const Condition& c);
void write_debug(std::string& out, const WhereCondition& c);
void write_debug(std::string& out, const JoinClause& j);
void write_debug(std::string& out, const OrderByClause& o);
void write_debug(std::string& out, const CteClause& c);
void write_debug(std::string& out, const ConflictAction& a);

}  // namespace quorvel
