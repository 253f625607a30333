// Adds up the results of every test layer into one closing line.
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

const dir = process.argv[2];
const read = (name) => (existsSync(join(dir, name)) ? readFileSync(join(dir, name), 'utf8') : null);
let passed = 0;
let failed = 0;
const missing = [];

const checks = read('checks.txt');
if (checks) {
  passed += (checks.match(/^pass /gm) || []).length;
  failed += (checks.match(/^fail /gm) || []).length;
} else missing.push('quick checks');

const ctest = read('ctest.xml');
if (ctest) {
  const cases = [...ctest.matchAll(/<testcase\b[^>]*status="(\w+)"/g)].map((m) => m[1]);
  passed += cases.filter((s) => s === 'run').length;
  failed += cases.filter((s) => s === 'fail').length;
} else missing.push('ctest');

// The sanitizer runs: gtest's XML, one file per sanitizer and test program (their exit status is
// a check above).
for (const kind of ['asan', 'tsan']) {
  const files = readdirSync(dir).filter((name) => name.startsWith(`sanitize-${kind}-`) && name.endsWith('.xml'));
  if (!files.length) missing.push(`sanitize-${kind}`);
  for (const tc of files.flatMap((name) => read(name).split('<testcase').slice(1))) {
    if (/result="skipped"/.test(tc.slice(0, tc.indexOf('>')))) continue;
    if (/<failure/.test(tc.split('</testcase>')[0])) failed += 1;
    else passed += 1;
  }
}

const vitest = read('vitest.json');
if (vitest) {
  const v = JSON.parse(vitest);
  passed += v.numPassedTests;
  failed += v.numFailedTests;
} else missing.push('vitest');

const playwright = read('playwright.json');
if (playwright) {
  const s = JSON.parse(playwright).stats;
  passed += s.expected + (s.flaky || 0);
  failed += s.unexpected;
} else missing.push('playwright');

const tap = read('e2e.tap');
if (tap) {
  passed += Number((tap.match(/^# pass (\d+)/m) || [0, 0])[1]);
  failed += Number((tap.match(/^# fail (\d+)/m) || [0, 0])[1]);
} else missing.push('e2e');

// A layer that produced no results at all counts as a failure.
failed += missing.length;
if (missing.length) console.log(`layers without results: ${missing.join(', ')}`);
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
