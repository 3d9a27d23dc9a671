// The words the engine's SQL lexer reads as keywords (their synonyms included). A name that is one
// of them cannot be a table or column name, and the dialect has no quoting for names; a test holds
// this list to the lexer's own table.
export const SQL_KEYWORDS: ReadonlySet<string> = new Set([
  'CREATE', 'TABLE', 'IF', 'NOT', 'EXISTS', 'PRIMARY', 'KEY', 'INTEGER', 'REAL', 'TEXT',
  'BLOB', 'VECTOR', 'INSERT', 'INTO', 'VALUES', 'SELECT', 'FROM', 'WHERE', 'LIMIT', 'OFFSET',
  'NEAR', 'TOP', 'GRAPH', 'NODE', 'EDGE', 'MATCH', 'NULL', 'UPDATE', 'SET', 'DELETE',
  'DROP', 'ALTER', 'ADD', 'COLUMN', 'VIEW', 'BEGIN', 'COMMIT', 'ROLLBACK', 'TRANSACTION', 'SAVEPOINT',
  'RELEASE', 'RENAME', 'TO', 'INDEX', 'ON', 'JOIN', 'INNER', 'LEFT', 'RIGHT', 'FULL',
  'OUTER', 'DISTINCT', 'ORDER', 'BY', 'ASC', 'DESC', 'COUNT', 'SUM', 'AVG', 'MIN',
  'MAX', 'EXPLAIN', 'PLAN', 'VACUUM', 'LIKE', 'AND', 'OR', 'GROUP', 'HAVING', 'IN',
  'IS', 'BETWEEN', 'AS', 'OF', 'TIMESTAMP', 'WITH', 'RETURN', 'RETURNING', 'REPLACE', 'CONFLICT',
  'DO', 'NOTHING', 'IGNORE', 'ANALYZE', 'PRAGMA', 'OVER', 'PARTITION', 'ROW_NUMBER', 'RANK', 'DENSE_RANK',
  'NTILE', 'LAG', 'LEAD', 'ROWS', 'UNBOUNDED', 'PRECEDING', 'FOLLOWING', 'CURRENT', 'ROW', 'ALGORITHM',
  'INT', 'FLOAT', 'DOUBLE', 'STRING', 'VARCHAR',
]);

/** Whether the lexer reads an ASCII word as a keyword (in any case). */
export function isSqlKeyword(word: string): boolean {
  return SQL_KEYWORDS.has(word.toUpperCase());
}
