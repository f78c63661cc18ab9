// A minimal stand-in for the host application's space loader. It loads the
// space bundle named in the query (?space=<id>&bundle=<url>&route=<path>&loads=<n>),
// mounts pages[route] the way the host does and writes what it saw as JSON
// into #host-report, where a test reads it from the dumped DOM.
(function () {
  'use strict'
  var params = new URLSearchParams(location.search)
  var id = params.get('space') || ''
  var bundle = params.get('bundle') || ''
  var route = params.get('route') || ''
  // How many times the bundle is run before mounting: the host runs a space's
  // bundle again after each reinstall.
  var loads = Math.max(1, parseInt(params.get('loads') || '1', 10))
  var errors = []
  // The globals present before the bundle runs: the bundle's top level
  // should add its own one and nothing else.
  var globalsBefore = Object.keys(window)

  function report(fields) {
    fields.errors = errors
    document.getElementById('host-report').textContent = JSON.stringify(fields)
  }

  window.addEventListener('error', function (event) {
    errors.push(String(event.message || event.type))
  })

  function isVisible(el) {
    if (!el) return false
    var rect = el.getBoundingClientRect()
    var style = getComputedStyle(el)
    return rect.width > 0 && rect.height > 0 && style.visibility !== 'hidden' &&
      style.display !== 'none' && parseFloat(style.opacity) > 0
  }

  function mount() {
    var addedGlobals = Object.keys(window).filter(function (name) { return globalsBefore.indexOf(name) < 0 })
    var globalName = 'NorvaneSpace_' + id.replace(/-/g, '_')
    var space = globalThis[globalName]
    if (!space || !space.default || !space.default.pages) {
      report({ state: 'no-space', globalName: globalName, globals: Object.keys(space || {}), addedGlobals: addedGlobals })
      return
    }
    var pages = space.default.pages
    var page = pages[route]
    if (!page) {
      report({ state: 'no-page', pages: Object.keys(pages), addedGlobals: addedGlobals })
      return
    }
    var app = Vue.createApp(page)
    app.use(Pinia.createPinia())
    app.provide(Symbol.for('norvane.space.context'), {
      project: { name: 'Host Project' },
      user: { name: 'Ada' },
      space: { id: id, route: route },
    })
    app.config.errorHandler = function (err) { errors.push(String(err && err.message || err)) }
    app.mount('#app')
    var images = Array.prototype.slice.call(document.querySelectorAll('#app img'))
    // Report once every image has loaded or failed, so that `loaded` is final.
    Promise.all(images.map(function (img) {
      return img.decode().catch(function () {})
    })).then(function () {
      var heading = document.querySelector('#app h1')
      var style = document.getElementById('space-style-' + id)
      report({
        state: 'mounted',
        globalName: globalName,
        globals: Object.keys(space),
        addedGlobals: addedGlobals,
        pages: Object.keys(pages),
        heading: heading ? heading.textContent.trim() : null,
        headingVisible: isVisible(heading),
        headingColor: heading ? getComputedStyle(heading).color : null,
        styleElement: style ? { tag: style.tagName.toLowerCase(), inHead: style.parentNode === document.head } : null,
        styleElements: document.querySelectorAll('style#space-style-' + CSS.escape(id)).length,
        text: document.getElementById('app').textContent.trim(),
        images: images.map(function (img) {
          return { scheme: img.src.split(':', 1)[0], loaded: img.complete && img.naturalWidth > 0 }
        }),
        loads: loads,
      })
    })
  }

  function load(remaining) {
    var script = document.createElement('script')
    script.src = bundle
    script.onload = function () { if (remaining > 1) load(remaining - 1); else mount() }
    script.onerror = function () { report({ state: 'bundle-load-failed', bundle: bundle }) }
    document.body.appendChild(script)
  }
  load(loads)
})()
