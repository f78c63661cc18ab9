#!/usr/bin/env node
// Runs the native norvane executable with this process's arguments, standard
// streams and environment, and exits with its exit status.
//
// Usually this script is not what runs: the install step (install.js) puts a
// link to the native executable in its place. It runs when install scripts
// were skipped (--ignore-scripts, bun) or the link could not be made.
//
// The executable comes from this machine's platform package
// (@norvane-space/cli-<os>-<cpu>, an optional dependency), else from PATH, for
// a build from source. Launchers found on PATH (this script, or another copy
// of it installed elsewhere) are skipped so that two launchers never run each
// other in a loop.
import { spawn } from 'node:child_process'
import { accessSync, closeSync, constants, openSync, readSync, realpathSync, statSync } from 'node:fs'
import { delimiter, join } from 'node:path'
import { fileURLToPath } from 'node:url'

import { executableName, nativePackageName, packagedNative, unsupportedLine } from '../lib/platform.js'

const exe = executableName()
const self = realpathOrSelf(fileURLToPath(import.meta.url))
const platformPackage = nativePackageName()

function realpathOrSelf(path) {
  try {
    return realpathSync(path)
  } catch {
    return path
  }
}

function isExecutableFile(path) {
  try {
    if (!statSync(path).isFile()) return false
    accessSync(path, constants.X_OK)
    return true
  } catch {
    return false
  }
}

// A script that starts with a shebang naming node is a launcher, not the tool.
function isNodeScript(path) {
  let fd
  try {
    fd = openSync(path, 'r')
    const head = Buffer.alloc(128)
    const n = readSync(fd, head, 0, head.length, 0)
    const firstLine = head.subarray(0, n).toString('utf8').split('\n', 1)[0]
    return firstLine.startsWith('#!') && /\bnode\b/.test(firstLine)
  } catch {
    return false
  } finally {
    if (fd !== undefined) closeSync(fd)
  }
}

function findNative() {
  const packaged = platformPackage && packagedNative(platformPackage)
  if (packaged && isExecutableFile(packaged)) return packaged
  for (const dir of (process.env.PATH || '').split(delimiter)) {
    if (!dir) continue
    const candidate = join(dir, exe)
    if (!isExecutableFile(candidate)) continue
    if (realpathOrSelf(candidate) === self || isNodeScript(candidate)) continue
    return candidate
  }
  return null
}

const native = findNative()
if (!native) {
  process.stderr.write(
    platformPackage
      ? `norvane: the native executable was not found: ${platformPackage} is not installed — reinstall @norvane-space/cli without omitting optional dependencies\n`
      : unsupportedLine(),
  )
  process.exit(1)
}

const child = spawn(native, process.argv.slice(2), { stdio: 'inherit' })

// The child shares the terminal, so ctrl+c reaches it directly; signals sent
// to this process alone (kill, a supervisor) are passed on.
const forwarded = ['SIGINT', 'SIGTERM', 'SIGHUP']
const forward = (signal) => {
  if (child.exitCode === null && child.signalCode === null) child.kill(signal)
}
for (const signal of forwarded) process.on(signal, forward)

child.on('error', (err) => {
  process.stderr.write(`norvane: could not start ${native}: ${err.message}\n`)
  process.exit(1)
})

child.on('exit', (code, signal) => {
  for (const s of forwarded) process.off(s, forward)
  if (signal) {
    // Die the same way, so that callers see the signal and not an exit code.
    process.kill(process.pid, signal)
    return
  }
  process.exit(code ?? 1)
})
