// Module hooks for entry_check.mjs: a generated src/entry.ts loads as an ES
// module, and every import it makes resolves to a stand-in module whose
// default export is { specifier }.
import fs from 'node:fs'

const STUB = 'entry-stub:'

export async function resolve(specifier, context, next) {
  if (context.parentURL && context.parentURL.endsWith('/entry.ts')) {
    return { url: STUB + encodeURIComponent(specifier), shortCircuit: true }
  }
  return next(specifier, context)
}

export async function load(url, context, next) {
  if (url.startsWith(STUB)) {
    const specifier = decodeURIComponent(url.slice(STUB.length))
    return { format: 'module', source: `export default ${JSON.stringify({ specifier })}`, shortCircuit: true }
  }
  if (url.endsWith('/entry.ts')) return { format: 'module', source: fs.readFileSync(new URL(url)), shortCircuit: true }
  return next(url, context)
}
