/*
 * Checks the parsed-statement tree against its exact debug text and its deep copies. The first
 * test builds one value of every statement kind, compares each `debug()` string in full, and uses
 * a `seen` table to prove every kind is covered. Each case is also passed through `clone()`, whose
 * result must compare and print the same. Later tests check that copies share nothing with their
 * source, that nested conditions keep their shape and operand order, and that a condition can be
 * move-assigned from its own operand. The last test runs 250,000-operand chains on a 1 MiB stack,
 * so copy, compare, print and release must not recurse once per operand.
 */
#include "sql/parser/statement.h"

#include <gtest/gtest.h>

#include "platform/small_stack.h"

namespace quorvel {
namespace {

// Shorthand for a single comparison leaf, which prints as `Condition(WhereCondition { ... })`.
Condition cmp(const char* column, CompareOp op, Value v) { return Condition::compare(column, op, std::move(v)); }

// Returns a Select wrapped in a Statement; an empty column list prints as `columns: []`, as the
// CTE main query in the first test shows.
Statement select_from(const char* table, std::vector<std::string> columns = {}) {
    Statement::Select s;
    s.columns = std::move(columns);
    s.table = table;
    return s;
}

// The exact debug form of `select_from("t", {"a"})`. It is spliced into the expected text wherever
// that select appears nested: FROM subquery, CTE, Explain and CreateView.
const char* kSelectA = "Select { distinct: false, columns: [\"a\"], table: \"t\", from_subquery: None, join: None, "
                       "where_clause: None, group_by: None, having: None, order_by: None, limit: None, offset: None, "
                       "as_of_timestamp: None }";

// A Select that fills every field, a FROM subquery included.
Statement full_select() {
    // The expected text in the first test fixes the field order Select prints: distinct, columns,
    // table, from_subquery, join, where, group_by, having, order_by, limit, offset,
    // as_of_timestamp.
    Statement::Select s;
    s.distinct = true;
    s.columns = {"a", "COUNT(*) AS n"};
    s.table = "s";
    // The subquery's alias "s" matches `table`, and it prints as a pair `Some((<select>, "s"))`.
    s.from_subquery = SubquerySource(Box<Statement>(select_from("t", {"a"})), "s");
    s.join = JoinClause{"u", "s.id", "u.sid", true, JoinType::Left};
    // The tree is Or(a = 1, And(b = 2, c = 3)). The copy test reaches into its left leaf, and the
    // printed nesting shows And binding inside Or.
    s.where_clause = Condition::or_of(cmp("a", CompareOp::Equals, Value::integer(1)),
                                      Condition::and_of(cmp("b", CompareOp::Equals, Value::integer(2)),
                                                        cmp("c", CompareOp::Equals, Value::integer(3))));
    s.group_by = std::vector<std::string>{"a", "t.b"};
    s.having = cmp("COUNT(*)", CompareOp::GreaterThan, Value::integer(1));
    s.order_by = OrderByClause{"a", false};
    // The largest 64-bit value checks that limit prints unsigned, as 18446744073709551615.
    s.limit = UINT64_MAX;
    s.offset = 20;
    s.as_of_timestamp = 100;
    return s;
}

// The case table is the single list of expected debug forms: adding a statement kind needs a case
// here, or the `seen` check at the end fails.
TEST(StatementDebugTest, EveryKindPrintsItsExactForm) {
    Statement::CreateTable create;
    create.name = "t";
    create.if_not_exists = true;
    create.columns = {ColumnDef{"id", DataType::integer(), true, false},
                      ColumnDef{"e", DataType::vector(3), false, true}};

    Statement::Insert insert;
    insert.table = "t";
    insert.columns = std::vector<std::string>{"a", "b"};
    insert.values = {Value::integer(1), Value::text("x")};
    // An upsert's assignment list prints as a list of pairs, `DoUpdate([("a", Integer(2))])`.
    insert.conflict_action = ConflictAction::do_update({{"a", Value::integer(2)}});
    insert.returning = std::vector<std::string>{"*"};

    Statement::InsertMany many;
    many.table = "t";
    // A default-constructed Value prints as `Null`; the absent column list prints `columns: None`.
    many.rows = {{Value::integer(1), Value::text("a")}, {Value::integer(2), Value()}};
    many.conflict_action = ConflictAction::ignore();

    Statement::VectorSearch search;
    search.table = "docs";
    search.vector_col = "emb";
    search.query_vector = {0.1f, 0.2f};
    search.top_k = 5;
    search.where_clause = cmp("k", CompareOp::Equals, Value::integer(1));

    Statement::GraphTraverse traverse;
    traverse.start_id = 1;
    traverse.direction = Direction::Both;
    traverse.label = "knows";
    traverse.max_depth = 3;

    Statement::WithCte with;
    with.ctes.push_back(CteClause{"a", std::vector<std::string>{"x"}, Box<Statement>(select_from("t", {"a"}))});
    with.main_query = Box<Statement>(select_from("a"));

    Statement::GraphMatch match;
    match.source_var = "p";
    match.source_label = "Person";
    match.target_var = "q";
    match.where_clause = cmp("p.age", CompareOp::IsNotNull, Value());
    match.return_items = {"p", "edge", "q"};

    Statement::Update update;
    update.table = "t";
    // The expected text shows which characters print escaped: the double quotes and the newline
    // are, the apostrophe is not.
    update.assignments = {{"a", Value::real(2.5)}, {"b", Value::text("it's \"q\"\n")}};
    update.where_clause = cmp("id", CompareOp::LessOrEqual, Value::integer(-3));

    Statement::Delete del;
    del.table = "t";
    // The third field `true` is the negation flag, printed as `negated: true`. The list mixes an
    // integer, a text and a Null.
    del.where_clause = Condition(Condition::InList{"a", {Value::integer(1), Value::text("x"), Value()}, true});
    del.returning = std::vector<std::string>{"id AS k"};

    Statement::GraphAlgorithm algo;
    algo.algorithm = "pagerank";
    // The options are inserted as iterations then damping, but the expected text lists damping
    // first, so they print in key order.
    algo.options = {{"iterations", "20"}, {"damping", "0.85"}};

    struct Case {
        Statement stmt;
        std::string debug;
    };
    const Case cases[] = {
        {create,
         "CreateTable { name: \"t\", if_not_exists: true, columns: [ColumnDef { name: \"id\", data_type: Integer, "
         "primary_key: true, not_null: false }, ColumnDef { name: \"e\", data_type: Vector(3), primary_key: false, "
         "not_null: true }], system_versioning: false }"},
        {insert,
         "Insert { table: \"t\", columns: Some([\"a\", \"b\"]), values: [Integer(1), Text(\"x\")], conflict_action: "
         "DoUpdate([(\"a\", Integer(2))]), returning: Some([\"*\"]) }"},
        {many,
         "InsertMany { table: \"t\", columns: None, rows: [[Integer(1), Text(\"a\")], [Integer(2), Null]], "
         "conflict_action: Ignore, returning: None }"},
        {select_from("t", {"a"}), kSelectA},
        {full_select(),
         "Select { distinct: true, columns: [\"a\", \"COUNT(*) AS n\"], table: \"s\", from_subquery: Some(("
         + std::string(kSelectA) +
         ", \"s\")), join: Some(JoinClause { table: \"u\", left_col: \"s.id\", right_col: \"u.sid\", is_left: true, "
         "join_type: Left }), where_clause: Some(Or(Condition(WhereCondition { column: \"a\", op: Equals, value: "
         "Integer(1) }), And(Condition(WhereCondition { column: \"b\", op: Equals, value: Integer(2) }), "
         "Condition(WhereCondition { column: \"c\", op: Equals, value: Integer(3) })))), group_by: Some([\"a\", "
         "\"t.b\"]), having: Some(Condition(WhereCondition { column: \"COUNT(*)\", op: GreaterThan, value: "
         "Integer(1) })), order_by: Some(OrderByClause { column: \"a\", is_ascending: false }), limit: "
         "Some(18446744073709551615), offset: Some(20), as_of_timestamp: Some(100) }"},
        {search,
         "VectorSearch { columns: [], table: \"docs\", vector_col: \"emb\", query_vector: [0.1, 0.2], top_k: 5, "
         "where_clause: Some(Condition(WhereCondition { column: \"k\", op: Equals, value: Integer(1) })) }"},
        {Statement::GraphInsertNode{7, "Person", "{\"name\":\"Ann\"}"},
         "GraphInsertNode { id: 7, label: \"Person\", properties: \"{\\\"name\\\":\\\"Ann\\\"}\" }"},
        {Statement::GraphInsertEdge{1, 2, "knows", 0.5f, "{}"},
         "GraphInsertEdge { from_id: 1, to_id: 2, label: \"knows\", weight: 0.5, properties: \"{}\" }"},
        {traverse,
         "GraphTraverse { start_id: 1, direction: Both, label: Some(\"knows\"), max_depth: 3, where_clause: None }"},
        {with,
         "WithCte { ctes: [CteClause { name: \"a\", columns: Some([\"x\"]), query: " + std::string(kSelectA) +
             " }], main_query: Select { distinct: false, columns: [], table: \"a\", from_subquery: None, join: None, "
             "where_clause: None, group_by: None, having: None, order_by: None, limit: None, offset: None, "
             "as_of_timestamp: None } }"},
        {Statement::GraphShortestPath{1, 9}, "GraphShortestPath { start_id: 1, end_id: 9 }"},
        {match,
         "GraphMatch { source_var: \"p\", source_label: Some(\"Person\"), rel_var: None, rel_label: None, "
         "target_var: \"q\", target_label: None, where_clause: Some(Condition(WhereCondition { column: \"p.age\", "
         "op: IsNotNull, value: Null })), return_items: [\"p\", \"edge\", \"q\"] }"},
        {update,
         "Update { table: \"t\", assignments: [(\"a\", Real(2.5)), (\"b\", Text(\"it's \\\"q\\\"\\n\"))], "
         "where_clause: Some(Condition(WhereCondition { column: \"id\", op: LessOrEqual, value: Integer(-3) })), "
         "returning: None }"},
        {del,
         "Delete { table: \"t\", where_clause: Some(InList { column: \"a\", values: [Integer(1), Text(\"x\"), Null], "
         "negated: true }), returning: Some([\"id AS k\"]) }"},
        {Statement::BeginTransaction{}, "BeginTransaction"},
        {Statement::CommitTransaction{}, "CommitTransaction"},
        {Statement::RollbackTransaction{}, "RollbackTransaction"},
        {Statement::CreateIndex{"i", true, "t", "c"},
         "CreateIndex { name: \"i\", if_not_exists: true, table: \"t\", column: \"c\" }"},
        {Statement::Explain{Box<Statement>(select_from("t", {"a"})), true},
         "Explain { statement: " + std::string(kSelectA) + ", query_plan: true }"},
        {Statement::Vacuum{}, "Vacuum { into: None }"},
        {Statement::Vacuum{"backup.db"}, "Vacuum { into: Some(\"backup.db\") }"},
        {Statement::DropTable{"t", true}, "DropTable { table: \"t\", if_exists: true }"},
        {Statement::AlterTableAddColumn{"t", ColumnDef{"c", DataType::text(), false, false}},
         "AlterTableAddColumn { table: \"t\", column: ColumnDef { name: \"c\", data_type: Text, primary_key: false, "
         "not_null: false } }"},
        {Statement::AlterTableRenameTable{"t", "u"}, "AlterTableRenameTable { table: \"t\", new_name: \"u\" }"},
        {Statement::AlterTableRenameColumn{"t", "a", "b"},
         "AlterTableRenameColumn { table: \"t\", old_name: \"a\", new_name: \"b\" }"},
        {Statement::AlterTableDropColumn{"t", "c"}, "AlterTableDropColumn { table: \"t\", column: \"c\" }"},
        {Statement::Savepoint{"sp"}, "Savepoint { name: \"sp\" }"},
        {Statement::RollbackToSavepoint{"sp"}, "RollbackToSavepoint { name: \"sp\" }"},
        {Statement::ReleaseSavepoint{"sp"}, "ReleaseSavepoint { name: \"sp\" }"},
        {Statement::CreateView{"v", false, "SELECT a FROM t", Box<Statement>(select_from("t", {"a"}))},
         "CreateView { name: \"v\", if_not_exists: false, query_sql: \"SELECT a FROM t\", query: " +
             std::string(kSelectA) + " }"},
        {Statement::DropView{"v", false}, "DropView { name: \"v\", if_exists: false }"},
        {Statement::DropIndex{"i", true}, "DropIndex { name: \"i\", if_exists: true }"},
        {Statement::Analyze{"t"}, "Analyze { table: Some(\"t\") }"},
        {Statement::Analyze{}, "Analyze { table: None }"},
        {algo,
         "GraphAlgorithm { algorithm: \"pagerank\", options: {\"damping\": \"0.85\", \"iterations\": \"20\"} }"},
        {Statement::Pragma{"cache_size", "-2000"}, "Pragma { key: \"cache_size\", value: Some(\"-2000\") }"},
    };
    // One flag per statement kind, indexed by the kind's numeric value.
    bool seen[Statement::kKindCount] = {};
    for (const Case& c : cases) {
        EXPECT_EQ(c.stmt.debug(), c.debug);
        // The kind name must equal the debug text up to the first space. For "BeginTransaction"
        // there is no space: `find` returns npos and `substr(0, npos)` yields the whole string.
        EXPECT_EQ(statement_kind_name(c.stmt.kind()), c.debug.substr(0, c.debug.find(' ')));
        seen[static_cast<size_t>(c.stmt.kind())] = true;
        // A deep copy prints and compares the same.
        Statement copy = c.stmt.clone();
        // Equality must hold between a copy and its source for every kind, not only Select.
        EXPECT_EQ(copy, c.stmt);
        EXPECT_EQ(copy.debug(), c.debug);
    }
    // Fails for each kind that no case in the table produced.
    for (size_t i = 0; i < Statement::kKindCount; ++i) EXPECT_TRUE(seen[i]) << "kind " << i << " not covered";
}

TEST(StatementDebugTest, ConditionVariantsAndConflictActions) {
    // Takes the Select alternative out of the statement's variant, so it can be boxed as a bare
    // subquery below.
    Statement::Select inner = std::get<Statement::Select>(select_from("t", {"b"}).node);
    EXPECT_EQ(cmp("age", CompareOp::GreaterThan, Value::integer(30)).debug(),
              "Condition(WhereCondition { column: \"age\", op: GreaterThan, value: Integer(30) })");
    EXPECT_EQ(Condition(Condition::InSubquery{"a", Box<Statement>(inner), false}).debug(),
              "InSubquery { column: \"a\", subquery: Select { distinct: false, columns: [\"b\"], table: \"t\", "
              "from_subquery: None, join: None, where_clause: None, group_by: None, having: None, order_by: None, "
              "limit: None, offset: None, as_of_timestamp: None }, negated: false }");
    // Exists accepts any boxed statement. Even a transaction command prints in place as its bare
    // name.
    EXPECT_EQ(Condition(Condition::Exists{Box<Statement>(Statement(Statement::CommitTransaction{})), true}).debug(),
              "Exists { subquery: CommitTransaction, negated: true }");
    std::string s;
    // `write_debug` appends to the string rather than replacing it, so three actions build one
    // line.
    write_debug(s, ConflictAction::abort());
    s += ' ';
    write_debug(s, ConflictAction::replace());
    s += ' ';
    // An empty update list still prints its brackets: `DoUpdate([])`.
    write_debug(s, ConflictAction::do_update({}));
    EXPECT_EQ(s, "Abort Replace DoUpdate([])");
    // Every operator prints its name, in the fixed order.
    const char* names[] = {"Equals", "NotEquals", "GreaterThan", "LessThan", "GreaterOrEqual", "LessOrEqual",
                           "Like",   "NotLike",   "Match",       "IsNull",   "IsNotNull"};
    // Walks the operator values 0 through 10 and matches each against the name table by position.
    for (int i = 0; i <= 10; ++i) EXPECT_STREQ(compare_op_name(static_cast<CompareOp>(i)), names[i]);
    // Pins the last operator at 10, which ties the loop bound above to the size of the names
    // table.
    EXPECT_EQ(static_cast<int>(CompareOp::IsNotNull), 10);
}

// Equality here is structural: the copy starts equal, and edits at any depth must make it differ
// without touching the source.
TEST(StatementCopyTest, DeepCopyIsEqualAndIndependent) {
    Statement src = full_select();
    Statement copy = src.clone();
    ASSERT_EQ(copy, src);

    // Change texts deep inside the copy: the source keeps its own.
    auto& sel = std::get<Statement::Select>(copy.node);
    // Edits the table inside the copied FROM subquery, two boxes below the root.
    std::get<Statement::Select>(sel.from_subquery->first->node).table = "changed";
    sel.join->table = "changed";
    auto& where_or = std::get<Condition::Or>(sel.where_clause->node);
    // Renames the `a` leaf on the left of the copied Or.
    std::get<WhereCondition>(where_or.left->node).column = "changed";
    (*sel.group_by)[0] = "changed";
    EXPECT_NE(copy, src);
    // Compares against a freshly built select instead of a saved string, so any edit that leaked
    // into `src` shows as a difference.
    EXPECT_EQ(src.debug(), full_select().debug());

    // The same for the copy helpers of the parts.
    const auto& orig = std::get<Statement::Select>(src.node);
    // Copies the (statement, alias) pair on its own. The added column must not reach the original,
    // which keeps exactly one.
    SubquerySource sub = clone_subquery_source(*orig.from_subquery);
    std::get<Statement::Select>(sub.first->node).columns.push_back("z");
    EXPECT_EQ(std::get<Statement::Select>(orig.from_subquery->first->node).columns.size(), 1u);
    // A join copy must equal the join it was taken from.
    JoinClause j = orig.join->clone();
    EXPECT_EQ(j, *orig.join);
}

TEST(StatementCopyTest, NestedConditionKeepsShapeAndOrder) {
    // Ten levels, alternating And/Or and the side that nests.
    Condition c = cmp("x0", CompareOp::Equals, Value::integer(0));
    // Odd steps put the chain on the left of an And; even steps put the new leaf on the left of an
    // Or. Step 10 is even, so the root is Or with x10 as its left operand.
    for (int i = 1; i <= 10; ++i) {
        Condition leaf = cmp(("x" + std::to_string(i)).c_str(), CompareOp::Like, Value::text("p%"));
        if (i % 2) {
            c = Condition::and_of(std::move(c), std::move(leaf));
        } else {
            c = Condition::or_of(std::move(leaf), std::move(c));
        }
    }
    // The copy must match both in equality and in printed text, through all ten levels.
    Condition copy = c.clone();
    EXPECT_EQ(copy, c);
    EXPECT_EQ(copy.debug(), c.debug());
    // `rfind(..., 0) == 0` is a prefix test: the printed tree must start with the Or whose left
    // leaf is x10.
    EXPECT_EQ(c.debug().rfind("Or(Condition(WhereCondition { column: \"x10\"", 0), 0u);
    // Swapping two operands makes the trees differ.
    auto& top = std::get<Condition::Or>(copy.node);
    // Swapping Or's operands changes the tree, so comparison respects operand order and does not
    // treat Or as commutative.
    std::swap(top.left, top.right);
    EXPECT_NE(copy, c);
}

// Assigning a condition from a node it owns must take the operand out before the old And is
// released. Otherwise it would read freed memory.
TEST(StatementCopyTest, MoveAssignFromOwnOperand) {
    Condition c = Condition::and_of(Condition::or_of(cmp("a", CompareOp::Equals, Value::integer(1)),
                                                     cmp("b", CompareOp::Equals, Value::integer(2))),
                                    cmp("c", CompareOp::Equals, Value::integer(3)));
    // Moves the left child, Or(a = 1, b = 2), into `c` itself. Only that subtree must remain.
    c = std::move(*std::get<Condition::And>(c.node).left);
    EXPECT_EQ(c.debug(),
              "Or(Condition(WhereCondition { column: \"a\", op: Equals, value: Integer(1) }), "
              "Condition(WhereCondition { column: \"b\", op: Equals, value: Integer(2) }))");
}

// Long operand chains are copied, compared, printed and released without recursing once per
// operand: 250,000 operands on a 1 MiB stack would overflow it many times over.
void copy_long_chains() {
    // At this depth, one recursive frame per operand would need far more than the 1 MiB stack the
    // test runs on.
    constexpr int kTerms = 250'000;
    // Both shapes are tried: chains that grow down the left operand and chains that grow down the
    // right.
    for (bool left_deep : {true, false}) {
        std::vector<Condition> leaves;
        for (int i = 0; i < 10; ++i) leaves.push_back(cmp("a", CompareOp::Equals, Value::integer(i)));
        // Leaves are copied out of a pool of ten, so every step starts with a fresh leaf.
        Condition chain = leaves[0];
        for (int i = 1; i < kTerms; ++i) {
            Condition leaf = leaves[i % 10];
            // With `left_deep`, the chain so far becomes the left operand. Otherwise the new leaf
            // is on the left and the chain on the right.
            Condition* first = left_deep ? &chain : &leaf;
            Condition* second = left_deep ? &leaf : &chain;
            // Every third step makes an And, the rest make Or. For example, i = 3 gives And and i
            // = 4 gives Or.
            chain = i % 3 == 0 ? Condition::and_of(std::move(*first), std::move(*second))
                               : Condition::or_of(std::move(*first), std::move(*second));
        }
        Statement::Select sel;
        sel.table = "t";
        sel.where_clause = std::move(chain);
        // Wrapping the chain in a Select also covers the statement-level copy and release paths.
        Statement stmt(std::move(sel));

        Statement copy = stmt.clone();
        EXPECT_EQ(copy, stmt);
        std::string text = copy.debug();
        // Comparing sizes checks the copy against the source text without comparing the
        // multi-megabyte strings a second time.
        EXPECT_EQ(text.size(), stmt.debug().size());
        const std::string head = "Select { distinct: false, columns: [], table: \"t\", from_subquery: None, join: "
                                 "None, where_clause: Some(";
        EXPECT_EQ(text.rfind(head, 0), 0u);
        // The last operand added is the root: And (249999 is a multiple of 3), over an Or.
        EXPECT_EQ(text.substr(head.size(), 7), left_deep ? "And(Or(" : "And(Con");
        const std::string tail = "limit: None, offset: None, as_of_timestamp: None }";
        // The tail check proves that printing reached the end of the Select after the long where
        // clause.
        EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
        // Releases happen here, and on reassignment.
        copy = Statement(Statement::CommitTransaction{});
    }
}

// `1 << 20` bytes is the 1 MiB stack the whole routine runs on.
TEST(StatementCopyTest, LongOperandChainsNeedNoDeepStack) { platform::run_on_small_stack(1 << 20, copy_long_chains); }

}  // namespace
}  // namespace quorvel
