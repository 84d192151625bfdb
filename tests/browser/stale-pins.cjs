// Prints the npm packages pinned in package.json that node_modules lacks or
// holds in another version, as NAME@VERSION separated by spaces; nothing when
// every pin is in place.
const pinned = require('./package.json').dependencies;

function installedVersion(name) {
  try {
    return require(`./node_modules/${name}/package.json`).version;
  } catch {
    return '';
  }
}

const stale = Object.entries(pinned).filter(([name, version]) => installedVersion(name) !== version);
console.log(stale.map(([name, version]) => `${name}@${version}`).join(' '));
