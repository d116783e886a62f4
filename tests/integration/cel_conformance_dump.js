// Writes the CEL conformance tests of @bufbuild/cel-spec as one JSON document:
// [{section, suite, name, test}] where test is the original test in protobuf JSON form.
// Usage: node cel_conformance_dump.js <package dir> <output file>
const path = require("path");
const fs = require("fs");
const pkg = process.argv[2];
const data = require(path.join(pkg, "dist/cjs/testdata/conformance.js")).tests;
const out = [];
for (const section of data.suites || []) {
  for (const suite of section.suites || []) {
    for (const t of suite.tests || []) {
      out.push({ section: section.name, suite: suite.name, name: t.original.name || "", test: t.original });
    }
  }
}
fs.writeFileSync(process.argv[3], JSON.stringify(out));
