// Which native package serves this machine, and where its executable lies.
// Shared by the launcher (bin/norvane.js) and the install step (install.js).
import { createRequire } from 'node:module'
import { dirname, join } from 'node:path'

// The platforms with a package of their own, "<os>-<cpu>" as node names them.
export const SUPPORTED = ['linux-x64', 'linux-arm64']

// This machine's platform, "<os>-<cpu>" ("linux-x64", "darwin-arm64", ...).
export function platformKey() {
  return `${process.platform}-${process.arch}`
}

// Whether the C library is glibc. The packages are linked against glibc, so
// on musl (Alpine) they cannot run even where the package manager installed
// them anyway.
function isGlibc() {
  try {
    if (process.report) process.report.excludeNetwork = true
    return Boolean(process.report?.getReport()?.header?.glibcVersionRuntime)
  } catch {
    return false
  }
}

// The name of the package that holds the executable for this machine, or
// null when there is none (another OS or CPU, or musl).
export function nativePackageName() {
  const key = platformKey()
  if (!SUPPORTED.includes(key)) return null
  if (process.platform === 'linux' && !isGlibc()) return null
  return `@norvane-space/cli-${key}`
}

// The path of the native executable in the installed package `name`, or null
// when that package is not installed. The package is looked up from this
// file's real location, as node resolves any dependency.
export function packagedNative(name) {
  try {
    const manifest = createRequire(import.meta.url).resolve(`${name}/package.json`)
    return join(dirname(manifest), 'bin', 'norvane')
  } catch {
    return null
  }
}

// The one line for a machine that no package serves. A supported OS and CPU
// that still has none is a Linux without glibc.
export function unsupportedLine() {
  const musl = SUPPORTED.includes(platformKey())
  return (
    `norvane: no prebuilt executable for ${platformKey()}${musl ? ' with musl libc' : ''}; ` +
    `supported: ${SUPPORTED.join(', ')} with glibc 2.34 or newer; ` +
    'elsewhere build it from source (cmake -S . -B build -G Ninja && ninja -C build) and put build/norvane on PATH\n'
  )
}
