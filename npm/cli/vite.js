// Vite configuration for Norvane spaces.
//
// A space is built into one self-contained classic script,
// dist/space-<name>.iife.js. Running it assigns
//   globalThis.NorvaneSpace_<name with '-' as '_'> = { default: { pages: {...} } }
// (the default export of src/entry.ts under `default`) and injects the space's
// styles as <style id="space-style-<name>">; it mounts nothing. Vue, Pinia and
// VueUse are not bundled: the host provides them as the globals Vue, Pinia
// and VueUse.
import vue from '@vitejs/plugin-vue'

const NAME_PATTERN = /^[A-Za-z0-9_-]+$/

// The host's globals for the packages a space shares with it.
export const SHARED_GLOBALS = Object.freeze({
  vue: 'Vue',
  pinia: 'Pinia',
  '@vueuse/core': 'VueUse',
})

// Returns the global variable name under which the bundle of space `name`
// publishes its exports.
export function spaceGlobalName(name) {
  return `NorvaneSpace_${name.replace(/-/g, '_')}`
}

// Returns the id of the <style> element that carries the styles of space `name`.
export function spaceStyleId(name) {
  return `space-style-${name}`
}

// Returns the code that puts `css` into a <style> element with id `styleId`
// in document.head, reusing an existing element so that loading a rebuilt
// bundle replaces the old styles instead of stacking them.
function styleInjector(styleId, css) {
  return (
    '(function(){if(typeof document==="undefined")return;' +
    `var id=${JSON.stringify(styleId)};` +
    'var el=document.getElementById(id);' +
    'if(!el){el=document.createElement("style");el.id=id;document.head.appendChild(el);}' +
    `el.textContent=${JSON.stringify(css)};})();\n`
  )
}

// A plugin that moves every CSS file of the bundle into the script. It runs
// on every (re)build, so `vite build --watch` keeps a single file too.
function cssIntoScript(styleId) {
  return {
    name: 'norvane-space-css-into-script',
    apply: 'build',
    enforce: 'post',
    generateBundle(_options, bundle) {
      const css = []
      for (const [fileName, item] of Object.entries(bundle)) {
        if (item.type === 'asset' && fileName.endsWith('.css')) {
          css.push(typeof item.source === 'string' ? item.source : Buffer.from(item.source).toString('utf8'))
          delete bundle[fileName]
        }
      }
      if (css.length === 0) return
      const entry = Object.values(bundle).find((item) => item.type === 'chunk' && item.isEntry)
      if (!entry) {
        this.error('no entry chunk to carry the styles')
      }
      // Appended, not prepended: the line numbers of an emitted source map stay valid.
      entry.code = `${entry.code}${entry.code.endsWith('\n') ? '' : '\n'}${styleInjector(styleId, css.join('\n'))}`
    },
  }
}

// Returns the Vite configuration that builds the space `name` (its manifest
// id) from src/entry.ts into dist/space-<name>.iife.js. Throws when `name`
// cannot be part of a global variable name.
export function createSpaceBuildConfig(name) {
  if (typeof name !== 'string' || !NAME_PATTERN.test(name)) {
    throw new Error(
      `createSpaceBuildConfig: invalid space name ${JSON.stringify(name)} — use letters, digits, '-' and '_'`,
    )
  }
  return {
    plugins: [vue(), cssIntoScript(spaceStyleId(name))],
    // Library mode leaves process.env.NODE_ENV to a later bundler; a script
    // that runs as it is in the host must not reach for `process`.
    define: {
      'process.env.NODE_ENV': JSON.stringify('production'),
    },
    build: {
      outDir: 'dist',
      // dist/ also holds the brain files and the output manifest of earlier builds.
      emptyOutDir: false,
      copyPublicDir: false,
      cssCodeSplit: false,
      // Relative to Vite's root, which is the project folder.
      lib: {
        entry: 'src/entry.ts',
        name: spaceGlobalName(name),
        formats: ['iife'],
        fileName: () => `space-${name}.iife.js`,
      },
      rollupOptions: {
        external: Object.keys(SHARED_GLOBALS),
        output: {
          globals: { ...SHARED_GLOBALS },
          // Always { default: ... }, never the bare default export.
          exports: 'named',
          inlineDynamicImports: true,
        },
      },
    },
  }
}

export default createSpaceBuildConfig
