// Which native package serves this machine, and where its executable lies.
// Shared by the launcher (bin/norvane.js) and the install step (install.js).
import { createRequire } from 'node:module'
import { dirname, join } from 'node:path'

// The platforms with a package of their own, "<os>-<cpu>" as node names them.
export const SUPPORTED = ['linux-x64', 'linux-arm64', 'win32-x64']

// This machine's platform, "<os>-<cpu>" ("linux-x64", "darwin-arm64", ...).
export function platformKey() {
  return `${process.platform}-${process.arch}`
}

// Whether the C library is glibc. The Linux packages are linked against
// glibc, so on musl (Alpine) they cannot run even where the package manager
// installed them anyway.
function isGlibc() {
  try {
    if (process.report) process.report.excludeNetwork = true
    return Boolean(process.report?.getReport()?.header?.glibcVersionRuntime)
  } catch {
    return false
  }
}

// The package for OS `os` and CPU `cpu` as node names them, or null when
// there is none; `glibc` tells whether a Linux machine has glibc.
export function packageFor(os, cpu, glibc) {
  const key = `${os}-${cpu}`
  if (!SUPPORTED.includes(key)) return null
  if (os === 'linux' && !glibc) return null
  return `@norvane-space/cli-${key}`
}

// The name of the package that holds the executable for this machine, or
// null when there is none (another OS or CPU, or musl).
export function nativePackageName() {
  return packageFor(process.platform, process.arch, process.platform === 'linux' && isGlibc())
}

// The executable's file name on OS `os`.
export function executableName(os = process.platform) {
  return os === 'win32' ? 'norvane.exe' : 'norvane'
}

// The path of the native executable for OS `os` in the installed package
// `name`, or null when that package is not installed. The package is looked
// up from this file's real location, as node resolves any dependency.
export function packagedNative(name, os = process.platform) {
  try {
    const manifest = createRequire(import.meta.url).resolve(`${name}/package.json`)
    return join(dirname(manifest), 'bin', executableName(os))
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
    'supported: linux-x64 and linux-arm64 with glibc 2.34 or newer, win32-x64; ' +
    'elsewhere build it from source (cmake -S . -B build -G Ninja && ninja -C build) and put build/norvane on PATH\n'
  )
}
