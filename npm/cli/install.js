// The package's install step: puts a link to this machine's native executable
// in place of the launcher bin/norvane.js, so that the `norvane` command runs
// the executable directly instead of starting node first (node costs more
// than the whole of most commands).
//
// A symbolic link rather than a copy or a hard link: the executable stays in
// the platform package, where npm updates and removes it. The link is made
// only after the executable has run here (`norvane version`), so a machine
// where it cannot start keeps the launcher, whose error says why. Nothing here fails the install: without a
// platform package (another platform, or a project that needs only the Vite
// configuration) the launcher stays as it is.
import { execFileSync } from 'node:child_process'
import { realpathSync, renameSync, rmSync, symlinkSync } from 'node:fs'
import { dirname, join, relative } from 'node:path'
import { fileURLToPath } from 'node:url'

import { nativePackageName, packagedNative } from './lib/platform.js'

const here = dirname(fileURLToPath(import.meta.url))
const launcher = join(here, 'bin', 'norvane.js')

function linkNative() {
  // On Windows npm's `norvane` command is a .cmd that runs node on this
  // launcher by its path, so a link there would break the command (and a
  // symbolic link needs a privilege most users lack): the launcher stays.
  if (process.platform === 'win32') return
  const name = nativePackageName()
  const native = name && packagedNative(name)
  if (!native) return
  let out
  try {
    out = execFileSync(native, ['version'], { encoding: 'utf8', timeout: 60_000, stdio: ['ignore', 'pipe', 'ignore'] })
  } catch {
    return
  }
  if (!out.startsWith('norvane v')) return
  // A new link renamed over the launcher: the command is never missing.
  const temp = join(here, 'bin', `.norvane-${process.pid}`)
  try {
    symlinkSync(relative(dirname(launcher), realpathSync(native)), temp)
    renameSync(temp, launcher)
  } catch {
    rmSync(temp, { force: true })
  }
}

linkNative()
