import type { UserConfig } from 'vite'

/** The host's global variable for each package a space shares with it. */
export declare const SHARED_GLOBALS: Readonly<{
  vue: 'Vue'
  pinia: 'Pinia'
  '@vueuse/core': 'VueUse'
}>

/** Returns `NorvaneSpace_<name with '-' as '_'>`, the global a space bundle assigns. */
export declare function spaceGlobalName(name: string): string

/** Returns `space-style-<name>`, the id of the style element a space bundle injects. */
export declare function spaceStyleId(name: string): string

/**
 * Returns the Vite configuration that builds the space `name` (its manifest id)
 * from `src/entry.ts` into the single script `dist/space-<name>.iife.js`.
 * Throws when `name` holds characters other than letters, digits, '-' and '_'.
 */
export declare function createSpaceBuildConfig(name: string): UserConfig

export default createSpaceBuildConfig
