// "Export Code" snippets: the same statement for the engine's C++ API, the WebAssembly module and
// the command-line tool. Names and SQL enter each as a string literal of its language.
import { cppString, jsString, shellWord } from './quoting';

export interface Snippet {
  language: string;
  code: string;
}

export function exportSnippets(db: string, sql: string): Snippet[] {
  const cppOpen = db === ':memory:' ? 'quorvel::Database::open_in_memory()' : `quorvel::Database::open(${cppString(db)})`;
  return [
    {
      language: 'C++',
      code: [
        '#include "database.h"',
        '#include <iostream>',
        '',
        'int main() {',
        `    auto db = ${cppOpen};`,
        '    if (!db) { std::cerr << db.error().message() << "\\n"; return 1; }',
        `    auto rows = db->query_json(${cppString(sql)});`,
        '    if (!rows) { std::cerr << rows.error().message() << "\\n"; return 1; }',
        '    std::cout << *rows << "\\n";',
        '}',
      ].join('\n'),
    },
    {
      language: 'JavaScript (WebAssembly)',
      code: [
        "import init, { QuorvelWasm } from './native/wasm/quorvel_wasm.js';",
        '',
        'await init();',
        `// ${jsString(db)} lives in the page as an in-memory database.`,
        'const db = new QuorvelWasm();',
        `const rows = JSON.parse(db.query_json(${jsString(sql)}));`,
        'console.table(rows);',
      ].join('\n'),
    },
    {
      language: 'CLI',
      code: `quorvel ${shellWord(db)} --query ${shellWord(sql)}`,
    },
  ];
}
