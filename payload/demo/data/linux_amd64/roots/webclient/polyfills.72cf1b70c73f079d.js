(()=>{"use strict";globalThis.queueMicrotask||(globalThis.queueMicrotask=f=>Promise.resolve().then(f));})();
