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

// The package for OS `os` and CPU `cpu` as node names them, or null when
// there is none. The Linux executables are static: any C library will do.
export function packageFor(os, cpu) {
  const key = `${os}-${cpu}`
  return SUPPORTED.includes(key) ? `@norvane-space/cli-${key}` : null
}

// The name of the package that holds the executable for this machine, or
// null when there is none (another OS or CPU).
export function nativePackageName() {
  return packageFor(process.platform, process.arch)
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

// The one line for a machine that no package serves.
export function unsupportedLine() {
  return (
    `norvane: no prebuilt executable for ${platformKey()}; ` +
    'supported: linux-x64 and linux-arm64 (any distribution), win32-x64; ' +
    'elsewhere build it from source (cmake -S . -B build -G Ninja && ninja -C build) and put build/norvane on PATH\n'
  )
}
