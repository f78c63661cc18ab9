// Loads generated entry modules with node's own module loader.
//
//   node entry_check.mjs <entry.ts>...
//
// Every import an entry module makes resolves to a stand-in whose default
// export is { specifier } (entry_check_hooks.mjs). Prints one JSON line per
// file: { file, pages: { route: specifier, ... }, addedGlobals: [...] }, or
// { file, error } when node rejects or fails to run the module.
import fs from 'node:fs'
import { register } from 'node:module'
import { pathToFileURL } from 'node:url'

register('./entry_check_hooks.mjs', import.meta.url)

for (const file of process.argv.slice(2)) {
  const before = new Set(Object.getOwnPropertyNames(globalThis))
  let result
  try {
    const module = await import(pathToFileURL(fs.realpathSync(file)).href)
    const pages = {}
    for (const [route, component] of Object.entries(module.default.pages)) pages[route] = component.specifier
    const addedGlobals = Object.getOwnPropertyNames(globalThis).filter((name) => !before.has(name))
    result = { file, pages, addedGlobals }
  } catch (err) {
    result = { file, error: String((err && err.stack) || err) }
  }
  // Written synchronously, so that the lines so far are out even if a later
  // module brings node down.
  fs.writeSync(1, JSON.stringify(result) + '\n')
}
