#!/usr/bin/env node
// Prints the node versions that every package installed in a project accepts
// (their package.json "engines.node", all of them at once), in the form
// "^20.19.0 || ^22.13.0 || >=24": the range @norvane-space/cli declares, so
// that a fresh scaffold's install on a node outside it fails loudly in one
// place instead of in a page of EBADENGINE warnings.
// Usage: node scripts/node-engines.mjs <project folder with node_modules>
import { execFileSync } from "node:child_process";
import { readdirSync, readFileSync, existsSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";

const project = process.argv[2];
if (!project) {
  console.error("usage: node-engines.mjs <project folder>");
  process.exit(1);
}
// The semver package npm itself uses: the same reading of a range as npm's.
const npmRoot = execFileSync("npm", ["root", "-g"], { encoding: "utf8" }).trim();
const semver = createRequire(join(npmRoot, "npm", "package.json"))("semver");

// Every package.json of the installed tree, nested node_modules included.
function* manifests(folder) {
  if (!existsSync(folder)) return;
  for (const entry of readdirSync(folder, { withFileTypes: true })) {
    if (!entry.isDirectory() || entry.name.startsWith(".")) continue;
    const dir = join(folder, entry.name);
    if (entry.name.startsWith("@")) {
      yield* manifests(dir);
      continue;
    }
    const file = join(dir, "package.json");
    if (existsSync(file)) yield JSON.parse(readFileSync(file, "utf8"));
    yield* manifests(join(dir, "node_modules"));
  }
}

const ranges = [];
for (const pkg of manifests(join(project, "node_modules"))) {
  // Our own packages take the range this script computes.
  if (pkg.name?.startsWith("@norvane-space/")) continue;
  const range = pkg.engines?.node;
  if (typeof range === "string" && semver.validRange(range)) ranges.push(range);
}
const accepted = (v) => ranges.every((r) => semver.satisfies(v, r));

const kMaxMinor = 60;
const parts = [];
for (let major = 14; major <= 60; major++) {
  let minor = 0;
  while (minor <= kMaxMinor && !accepted(`${major}.${minor}.0`)) minor++;
  if (minor > kMaxMinor) continue;
  // From a major that takes every version on, so does every later one.
  const restOpen = minor === 0 && Array.from({ length: 61 - major }, (_, i) => major + i)
    .every((m) => Array.from({ length: kMaxMinor + 1 }, (_, n) => n).every((n) => accepted(`${m}.${n}.0`)));
  if (restOpen) {
    parts.push(`>=${major}`);
    break;
  }
  parts.push(`^${major}.${minor}.0`);
}
console.log(parts.join(" || "));
