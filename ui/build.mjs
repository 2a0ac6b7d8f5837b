// Bundles a script application for HalvoVPN's web view, with `react-native`
// resolved to the bridge package beside this file.
//
//   node build.mjs <entry.js> <out.jsbundle> [<entry.js> <out.jsbundle> ...]
//
// The packages (esbuild, react, react-dom, react-native-web) come from the
// node_modules folder named by HALVO_UI_NODE_MODULES, else from ui/node_modules
// or a configured build tree's ui/node_modules.
import { existsSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const uiDir = path.dirname(fileURLToPath(import.meta.url));
const bridgeDir = path.join(uiDir, 'react-native-bridge');

function findNodeModules() {
  const candidates = process.env.HALVO_UI_NODE_MODULES
    ? [process.env.HALVO_UI_NODE_MODULES]
    : [
        path.join(uiDir, 'node_modules'),
        path.join(uiDir, '..', 'build', 'default', 'ui', 'node_modules'),
        path.join(uiDir, '..', 'build', 'asan', 'ui', 'node_modules'),
      ];
  const found = candidates.find((dir) => existsSync(path.join(dir, 'esbuild', 'package.json')));
  if (!found) {
    console.error(
      `build.mjs: no node_modules with esbuild in ${candidates.join(', ')}; ` +
        'build the CMake target HalvoUiBundles first, or run `npm ci` in ui/',
    );
    process.exit(2);
  }
  return path.resolve(found);
}

const args = process.argv.slice(2);
if (args.length === 0 || args.length % 2 !== 0) {
  console.error('usage: node build.mjs <entry.js> <out.jsbundle> [<entry.js> <out.jsbundle> ...]');
  process.exit(2);
}

const nodeModules = findNodeModules();
const esbuild = createRequire(path.join(nodeModules, 'halvo-ui-build.cjs'))('esbuild');

for (let i = 0; i < args.length; i += 2) {
  const entry = path.resolve(args[i]);
  const outfile = path.resolve(args[i + 1]);
  try {
    await esbuild.build({
      entryPoints: [entry],
      outfile,
      bundle: true,
      format: 'iife',
      platform: 'browser',
      target: ['es2020'],
      minify: true,
      legalComments: 'eof',
      sourcemap: false,
      charset: 'ascii',
      alias: { 'react-native': bridgeDir },
      nodePaths: [nodeModules],
      resolveExtensions: ['.web.js', '.web.jsx', '.js', '.jsx', '.mjs', '.json'],
      loader: { '.js': 'jsx' },
      jsx: 'automatic',
      define: {
        'process.env.NODE_ENV': '"production"',
        __DEV__: 'false',
        global: 'window',
      },
      logLevel: 'warning',
    });
  } catch {
    // esbuild has printed the errors.
    console.error(`build.mjs: ${path.relative(process.cwd(), entry)} did not build`);
    process.exit(1);
  }
}
