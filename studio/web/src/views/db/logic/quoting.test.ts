import { describe, expect, it } from 'vitest';
import { cppString, csvRecord, jsString, maintenanceCommands, shellWord } from './quoting';

describe('shell words', () => {
  it.each([
    ['production.quorv', 'production.quorv'],
    [':memory:', ':memory:'],
    ['data/dir_1/x-y.quorv', 'data/dir_1/x-y.quorv'],
    ['my db.quorv', `'my db.quorv'`],
    [`it's.quorv`, `'it'\\''s.quorv'`],
    ['$(rm -rf ~).quorv', `'$(rm -rf ~).quorv'`],
    ['a;b', `'a;b'`],
    ['', `''`],
    ['-rf', './-rf'],
    ['--vacuum x', `'./--vacuum x'`],
    ['café', `'café'`],
  ])('%s', (name, word) => {
    expect(shellWord(name)).toBe(word);
  });

  it('writes both maintenance lines with the same word', () => {
    expect(maintenanceCommands('production.quorv')).toBe('quorvel production.quorv --checkpoint\nquorvel production.quorv --vacuum');
    expect(maintenanceCommands(`o'k db`)).toBe(`quorvel 'o'\\''k db' --checkpoint\nquorvel 'o'\\''k db' --vacuum`);
  });

  it('asks for the passphrase of an encrypted file (the tool prompts for it)', () => {
    expect(maintenanceCommands('/home/u/enc2.quorv', true)).toBe('quorvel /home/u/enc2.quorv --checkpoint --password\nquorvel /home/u/enc2.quorv --vacuum --password');
  });
});

describe('CSV records', () => {
  it.each([
    [['id', 'INTEGER', 'true'], 'id,INTEGER,true'],
    [['a,b', 'say "hi"', 'two\nlines', 'cr\rhere', ''], '"a,b","say ""hi""","two\nlines","cr\rhere",'],
    [[' padded '], ' padded '],
  ])('%j', (fields, line) => {
    expect(csvRecord(fields)).toBe(line);
  });
});

describe('string literals', () => {
  const awkward = 'a"b\\c\nd\te\u0001f\u2028g\'h';
  it('reads back as the same text in JavaScript', () => {
    const literal = jsString(awkward);
    expect(literal).not.toContain('\u2028');
    expect(new Function(`return ${literal};`)()).toBe(awkward);
  });

  it('escapes for C++ without letting an escape swallow the next digit', () => {
    expect(cppString(awkward)).toBe('"a\\"b\\\\c\\nd\\te\\001f\u2028g\'h"');
    expect(cppString('\u00011')).toBe('"\\0011"');
  });
});
